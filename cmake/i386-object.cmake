# Whether this compiler and linker can make ringnic's module object, a
# 32-bit i386 relocatable, found by making one the way ringnic/ makes
# ringnic.o: a source that includes the freestanding C++ headers the core
# includes, compiled with the build's flags and the module's own (on amd64
# the 32-bit headers come with g++-multilib), joined with `ld -m elf_i386 -r`
# and its symbols narrowed with objcopy. Compilers for other architectures
# fail at the first step.
#
#   NETTOOLS_I386_MODULE_FLAGS   the module's compile options
#   nettools_i386_object_check(VAR WHY)
#       sets VAR (cached) to TRUE or FALSE, and WHY to the reason for FALSE;
#       a FALSE is found out again at every configure, so that installing
#       what was missing (g++-multilib) is enough for the module to be made

# A 2.4 module: freestanding, no exceptions or RTTI, no position-independent
# code, no stack protector or control-flow markers (the kernel provides
# neither), no FPU or SSE registers, no calls to library routines the
# kernel lacks, and never LTO (the kernel links plain relocatables, and
# the objcopy step would hide the names LTO's sections refer to).
set(NETTOOLS_I386_MODULE_FLAGS
    -m32 -march=i486 -O2 -ffreestanding -nostdlib -fno-exceptions -fno-rtti
    -fno-pic -fno-pie -fno-stack-protector -fcf-protection=none -fno-common
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-threadsafe-statics
    -mgeneral-regs-only -fno-builtin -fno-tree-loop-distribute-patterns -fno-lto)

function(nettools_i386_object_check var why_var)
  if($CACHE{${var}})
    set(${why_var} "" PARENT_SCOPE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/nettools-i386-check)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/probe.cpp "#include <cstddef>
#include <cstdint>
static_assert(sizeof(void*) == 4, \"32-bit\");
extern \"C\" std::uint32_t nettools_i386_probe(std::size_t x) { return static_cast<std::uint32_t>(x + 1); }
")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(build_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  set(standard "${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION}")

  set(why "")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # -mgeneral-regs-only and -fno-tree-loop-distribute-patterns are g++'s.
    set(why "the module's flags are g++'s; configure with g++ (on amd64 with g++-multilib)")
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${build_flags} ${standard} ${NETTOOLS_I386_MODULE_FLAGS}
                            -c probe.cpp -o probe.o
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
      string(REGEX MATCH "[^\n]*error[^\n]*" first "${output}")
      set(why "it cannot compile the module with -m32 (on amd64: g++-multilib is missing): ${first}")
    elseif(NOT CMAKE_LINKER OR NOT CMAKE_OBJCOPY)
      set(why "no linker or objcopy was found")
    else()
      execute_process(COMMAND ${CMAKE_LINKER} -m elf_i386 -r -o module.o probe.o
                      WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        execute_process(COMMAND ${CMAKE_OBJCOPY} --keep-global-symbol=nettools_i386_probe module.o
                        WORKING_DIRECTORY ${dir} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      endif()
      set(head "")
      if(status EQUAL 0)
        file(READ ${dir}/module.o head LIMIT 20 HEX)
      endif()
      # ELF, 32-bit, little-endian; a relocatable for machine 3 (i386).
      if(NOT head MATCHES "^7f454c460101" OR NOT head MATCHES "01000300$")
        set(why "${CMAKE_LINKER} -m elf_i386 -r and ${CMAKE_OBJCOPY} make no i386 relocatable of it")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE ${dir})

  if(why)
    set(${var} FALSE CACHE INTERNAL "the compiler and linker make i386 objects")
  else()
    set(${var} TRUE CACHE INTERNAL "the compiler and linker make i386 objects")
  endif()
  set(${var}_WHY "${why}" CACHE INTERNAL "why they do not")
  set(${why_var} "${why}" PARENT_SCOPE)
endfunction()
