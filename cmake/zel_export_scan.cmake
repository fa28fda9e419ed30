# Reads the exported interface of a shared library from its headers, the one place it is
# declared: every function marked ZEL_EXPORT inside an extern "C" block, and every one-line
# extern "C" declaration. Included by the configure step (which writes the version scripts) and
# by the export test.

# zel_scan_exports(OUT header...): the exported names, sorted. A marked line whose function name
# cannot be read is an error, so that no declaration is silently left out, and so is a marked
# C++ function: the libraries export C functions only.
function(zel_scan_exports out)
  set(names "")
  foreach(header IN LISTS ARGN)
    file(STRINGS "${header}" lines)
    set(in_c OFF)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "^#")
        continue()
      elseif(code MATCHES "^extern \"C\" {")
        set(in_c ON)
      elseif(code MATCHES "^}[ \t]*$")
        set(in_c OFF)
      elseif(code MATCHES "ZEL_EXPORT " OR code MATCHES "^extern \"C\" [A-Za-z]")
        if(NOT code MATCHES "[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
          message(FATAL_ERROR "${header}:${number}: no function name on the exported line")
        endif()
        set(name "${CMAKE_MATCH_1}")
        if(NOT in_c AND NOT code MATCHES "^extern \"C\" ")
          message(FATAL_ERROR "${header}:${number}: ${name} is exported outside an extern \"C\" "
                              "block; the libraries export C functions only")
        endif()
        list(APPEND names "${name}")
      endif()
    endforeach()
  endforeach()
  list(SORT names)
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
