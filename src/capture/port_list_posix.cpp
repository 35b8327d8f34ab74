// The system's port list on Linux: sysfs.
#include "capture/port_list.hpp"

namespace tessaline::serial {

std::unique_ptr<PortEnumerator> native_port_enumerator() { return std::make_unique<SysfsPortEnumerator>(); }

}  // namespace tessaline::serial
