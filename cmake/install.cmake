# Installing the tools the way their packages lay them out (GNUInstallDirs
# paths throughout), and the privilege of the raw-socket tools.
#
#   nettools_install_raw_socket_program(TARGET target DESTINATION dir)
#       Installs the program into dir and then, on every install, gives it
#       what it needs to open its raw socket as an ordinary user's program:
#       the file capability cap_net_raw (setcap cap_net_raw+ep), or where
#       that fails setuid root. The program gives the privilege up right
#       after opening its socket. An install that is not root's, or that
#       stages into DESTDIR, cannot do this: it says what an administrator
#       must still run.

function(nettools_install_raw_socket_program)
  cmake_parse_arguments(P "" "TARGET;DESTINATION" "" ${ARGN})
  install(TARGETS ${P_TARGET} RUNTIME DESTINATION ${P_DESTINATION})
  install(CODE "set(NETTOOLS_RAW_SOCKET_PROGRAM \"${P_DESTINATION}/$<TARGET_FILE_NAME:${P_TARGET}>\")
include(\"${PROJECT_SOURCE_DIR}/cmake/raw-socket-privilege.cmake\")")
endfunction()
