# The linker: mold when the compiler can use it (the Debian package "mold", which
# scripts/install-deps installs), else gold, else the compiler's default. The build links a
# few hundred programs with debug information (every test links the part libraries it
# exercises), and the default linker spends much of the build on them.
# -DFC_LINKER=default (or mold, gold) chooses one.
include(CheckLinkerFlag)

set(FC_LINKER "" CACHE STRING "Linker to use: mold, gold, default, or empty for the fastest one found")
if(FC_LINKER STREQUAL "")
  foreach(_ld IN ITEMS mold gold)
    check_linker_flag(CXX "-fuse-ld=${_ld}" FC_HAVE_LD_${_ld})
    if(FC_HAVE_LD_${_ld})
      set(_fc_linker ${_ld})
      break()
    endif()
  endforeach()
elseif(NOT FC_LINKER STREQUAL "default")
  set(_fc_linker ${FC_LINKER})
endif()
if(_fc_linker)
  add_link_options(-fuse-ld=${_fc_linker})
  message(STATUS "Linking with ${_fc_linker}")
endif()
