# The third-party libraries of the Windows build, as the same targets the Linux build gets from
# find_package: Boost (headers; Boost.URL compiled from its one-source form), fmt (header-only),
# OpenSSL, libcurl and googletest from scripts/windows-deps, zlib from Debian's MinGW package.
include_guard(GLOBAL)

if(NOT OSTREL_WINDOWS_DEPS OR NOT EXISTS ${OSTREL_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "OSTREL_WINDOWS_DEPS must name the folder scripts/windows-deps prints "
                      "(`make windows` passes it)")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE ${OSTREL_WINDOWS_DEPS}/headers)
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(ostrel_boost_url STATIC ${PROJECT_SOURCE_DIR}/windows/boost_url.cpp)
target_link_libraries(ostrel_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS ostrel_boost_url)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${OSTREL_WINDOWS_DEPS}/headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${OSTREL_WINDOWS_DEPS})
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${OSTREL_WINDOWS_DEPS}/lib/libcurl.a)
target_include_directories(CURL::libcurl INTERFACE ${OSTREL_WINDOWS_DEPS}/include)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 wldap32 crypt32 bcrypt)

# One static exe: the C and C++ runtimes and winpthreads linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# The public root certificate authorities the exe trusts (OpenSSL on Windows has no system
# store): Debian's ca-certificates set, embedded at configure time.
file(GLOB ostrel_roots /usr/share/ca-certificates/mozilla/*.crt)
if(NOT ostrel_roots)
  message(FATAL_ERROR "no root certificates in /usr/share/ca-certificates/mozilla (package ca-certificates)")
endif()
list(SORT ostrel_roots)
set(pem "")
foreach(cert IN LISTS ostrel_roots)
  file(READ ${cert} text)
  string(APPEND pem "${text}")
endforeach()
set(OSTREL_TLS_ROOTS_DIR ${CMAKE_BINARY_DIR}/generated)
file(WRITE ${OSTREL_TLS_ROOTS_DIR}/tls_roots.inc.tmp "R\"ostrel_pem(${pem})ostrel_pem\"\n")
file(COPY_FILE ${OSTREL_TLS_ROOTS_DIR}/tls_roots.inc.tmp ${OSTREL_TLS_ROOTS_DIR}/tls_roots.inc ONLY_IF_DIFFERENT)

if(OSTREL_TESTING)
  set(GTest_DIR ${OSTREL_WINDOWS_DEPS}/lib/cmake/GTest)
endif()
