# Writes the packages' documentation files into packaging/ of the build tree, from the files
# that the project keeps: CHANGELOG.md becomes a Debian changelog (changelog.Debian) and an RPM
# %changelog (changelog.rpm), LICENSE becomes Debian's machine-readable copyright file.
# Included after the CPACK_* settings, whose name, contact and package releases it uses.

set(echoprobe_packaging_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)

# Reads FILE into OUT as a list of lines; ';', '[' and ']' are held as control characters so
# that no line splits or joins, and echoprobe_restore turns them back.
function(echoprobe_read_lines file out)
  file(READ ${file} text)
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE ";" "${semicolon}" text "${text}")
  string(REPLACE "[" "${open}" text "${text}")
  string(REPLACE "]" "${close}" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(echoprobe_restore text out)
  string(ASCII 1 semicolon)
  string(ASCII 2 open)
  string(ASCII 3 close)
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Sets OUT to the three-letter English name of the weekday of YEAR-MONTH-DAY (Sakamoto's
# method over the Gregorian calendar).
function(echoprobe_weekday year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  if(month LESS 3)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR weekday "(${year} + ${year} / 4 - ${year} / 100 + ${year} / 400 + ${offset} + ${day}) % 7")
  set(names Sun Mon Tue Wed Thu Fri Sat)
  list(GET names ${weekday} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(echoprobe_write_changelogs)
  set(contact "${CPACK_PACKAGE_CONTACT}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  set(debian "")
  set(rpm "")
  set(version "")
  echoprobe_read_lines(${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md lines)
  # A release ends where the next heading begins, and the last at the end of the file.
  list(APPEND lines "## end")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ")
      if(NOT version STREQUAL "")
        string(APPEND debian "\n -- ${contact}  ${trailer_date}\n\n")
        string(APPEND rpm "\n")
      endif()
      if(line STREQUAL "## end")
        break()
      endif()
      if(NOT line MATCHES "^## ([0-9][0-9.]*) - ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
        message(FATAL_ERROR "CHANGELOG.md: a release heading is `## VERSION - YYYY-MM-DD`: ${line}")
      endif()
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_2})
      math(EXPR month "${CMAKE_MATCH_3}")
      math(EXPR day "${CMAKE_MATCH_4}")
      if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31)
        message(FATAL_ERROR "CHANGELOG.md: no such date: ${line}")
      endif()
      echoprobe_weekday(${year} ${month} ${day} weekday)
      math(EXPR month_index "${month} - 1")
      list(GET months ${month_index} month_name)
      set(padded ${day})
      if(day LESS 10)
        set(padded 0${day})
      endif()
      set(trailer_date "${weekday}, ${padded} ${month_name} ${year} 00:00:00 +0000")
      string(APPEND debian "${CPACK_PACKAGE_NAME} (${version}-${CPACK_DEBIAN_PACKAGE_RELEASE}) "
                           "unstable; urgency=medium\n\n")
      string(APPEND rpm "* ${weekday} ${month_name} ${padded} ${year} ${contact} - "
                        "${version}-${CPACK_RPM_PACKAGE_RELEASE}\n")
    elseif(version STREQUAL "")
      # The preamble before the first release.
    elseif(line MATCHES "^- (.+)$")
      string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
      string(APPEND rpm "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.+)$")
      string(APPEND debian "    ${CMAKE_MATCH_1}\n")
      string(APPEND rpm "  ${CMAKE_MATCH_1}\n")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "CHANGELOG.md: within a release, an item is `- TEXT`, continued on "
                          "lines indented by two spaces: ${line}")
    endif()
  endforeach()
  if(version STREQUAL "")
    message(FATAL_ERROR "CHANGELOG.md names no release")
  endif()
  echoprobe_restore("${debian}" debian)
  echoprobe_restore("${rpm}" rpm)
  # Neither ends in a blank line.
  string(REGEX REPLACE "\n+$" "\n" debian "${debian}")
  string(REGEX REPLACE "\n+$" "\n" rpm "${rpm}")
  file(WRITE ${echoprobe_packaging_dir}/changelog.Debian "${debian}")
  file(WRITE ${echoprobe_packaging_dir}/changelog.rpm "${rpm}")
endfunction()

# Debian's copyright format with the licence's own text as the Expat licence (Debian's name for
# this MIT text).
function(echoprobe_write_copyright)
  echoprobe_read_lines(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE lines)
  set(holder "")
  set(body "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Copyright \\(c\\) (.+)$")
      set(holder "${CMAKE_MATCH_1}")
    elseif(NOT holder STREQUAL "")
      if(line STREQUAL "")
        string(APPEND body " .\n")
      else()
        string(APPEND body " ${line}\n")
      endif()
    endif()
  endforeach()
  if(holder STREQUAL "")
    message(FATAL_ERROR "LICENSE has no `Copyright (c) YEAR HOLDER` line")
  endif()
  # Drop the paragraph mark left by the blank line after the copyright notice.
  string(REGEX REPLACE "^ \\.\n" "" body "${body}")
  echoprobe_restore("${body}" body)
  file(WRITE ${echoprobe_packaging_dir}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
       "Upstream-Contact: ${CPACK_PACKAGE_CONTACT}\n"
       "\n"
       "Files: *\n"
       "Copyright: ${holder}\n"
       "License: Expat\n"
       "${body}")
endfunction()

echoprobe_write_changelogs()
echoprobe_write_copyright()
