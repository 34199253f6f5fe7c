# Run by `cmake --install` right after a raw-socket program is installed
# (see install.cmake), with NETTOOLS_RAW_SOCKET_PROGRAM its destination,
# absolute or relative to the install prefix. Copying the program anew
# drops any capability it had, so this runs on every install.

set(program "${NETTOOLS_RAW_SOCKET_PROGRAM}")
if(NOT IS_ABSOLUTE "${program}")
  set(program "${CMAKE_INSTALL_PREFIX}/${program}")
endif()
get_filename_component(name "${program}" NAME)
set(todo "setcap cap_net_raw+ep ${program}  (or, where file capabilities are not available: chown root ${program} && chmod u+s ${program})")

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "${name}: staged in $ENV{DESTDIR}; once it is in place, an administrator must run: ${todo}")
  return()
endif()
if(NOT uid STREQUAL "0")
  message(STATUS "${name}: not installed as root, so it cannot open its raw socket yet; an administrator must run: ${todo}")
  return()
endif()

set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
find_program(setcap_tool setcap PATHS /usr/sbin /sbin NO_CACHE)
set(why "setcap is not installed (package libcap2-bin)")
if(setcap_tool)
  execute_process(COMMAND "${setcap_tool}" cap_net_raw+ep "${program}"
                  RESULT_VARIABLE result ERROR_VARIABLE error ERROR_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    file(CHMOD "${program}" PERMISSIONS ${mode})
    message(STATUS "${name}: gave ${program} the file capability cap_net_raw (setcap cap_net_raw+ep)")
    return()
  endif()
  set(why "setcap failed: ${error}")
endif()
file(CHMOD "${program}" PERMISSIONS ${mode} SETUID)
message(STATUS "${name}: ${why}; made ${program} setuid root instead")
