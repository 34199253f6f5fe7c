# Whether this compiler and linker can make ringnic's module object, a
# 32-bit i386 relocatable: an x86 compiler with 32-bit support (on amd64,
# g++-multilib) and a linker with the elf_i386 emulation. Compilers for
# other architectures have neither.
#
#   nettools_i386_object_check(VAR)   sets VAR (cached) to TRUE or FALSE

include(CheckCXXSourceCompiles)

function(nettools_i386_object_check var)
  if(DEFINED CACHE{${var}})
    return()
  endif()
  set(CMAKE_REQUIRED_FLAGS "-m32 -march=i486 -ffreestanding")
  set(CMAKE_REQUIRED_QUIET ON)
  # Only an object is wanted: a freestanding module links against nothing.
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  check_cxx_source_compiles("static_assert(sizeof(void*) == 4, \"32-bit\");
int nettools_i386_probe(int x) { return x + 1; }" NETTOOLS_I386_COMPILES)
  set(links FALSE)
  if(CMAKE_LINKER)
    execute_process(COMMAND ${CMAKE_LINKER} -V OUTPUT_VARIABLE emulations ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND emulations MATCHES "elf_i386")
      set(links TRUE)
    endif()
  endif()
  if(NETTOOLS_I386_COMPILES AND links AND CMAKE_OBJCOPY)
    set(${var} TRUE CACHE INTERNAL "the compiler and linker make i386 objects")
  else()
    set(${var} FALSE CACHE INTERNAL "the compiler and linker make i386 objects")
  endif()
  unset(NETTOOLS_I386_COMPILES CACHE)
endfunction()
