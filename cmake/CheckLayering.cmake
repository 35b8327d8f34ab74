# Run as `cmake -DSOURCE_DIR=<top> -DORDER=<a;b;...> [-DSTAMP=<file>] -P CheckLayering.cmake`.
# Every src/ folder may include its own headers and those of the folders before it in ORDER,
# never those of a folder after it (the pool never reaches into the agent link, the agent link
# never into the daemon). Any such include fails with the file, line and the two folders.
cmake_minimum_required(VERSION 3.25)

set(violations "")
list(LENGTH ORDER count)
foreach(folder IN LISTS ORDER)
  list(FIND ORDER ${folder} rank)
  file(GLOB_RECURSE files ${SOURCE_DIR}/src/${folder}/*.cpp ${SOURCE_DIR}/src/${folder}/*.hpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
      list(FIND ORDER ${target} target_rank)
      if(target_rank GREATER rank)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND violations "  ${shown}: ${line}  (${folder} may not include ${target})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "A folder includes a folder that comes after it in the layering order\n"
                      "(${ORDER}):\n${violations}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
