# Writes into packaging/ of the build tree what cpack's packages take from debian/, the one
# place of the project's changelog, copyright and Debian maintainer scripts: the RPM's
# %changelog (changelog.rpm), made from debian/changelog, and, for the Debian packages of the
# cross builds, the maintainer scripts under the names cpack wants. Included after the CPACK_*
# settings, whose package releases it uses.

set(echoprobe_packaging_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
set(echoprobe_debian_dir ${CMAKE_CURRENT_SOURCE_DIR}/debian)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${echoprobe_debian_dir}/changelog)

# Each entry of debian/changelog becomes one of the RPM's, newest first as in Debian's:
#   echoprobe (0.1.0-1) unstable; urgency=medium        * Mon Dec 21 2026 NAME - 0.1.0-1.deb13
#     * An item,                                  ->    - An item,
#       continued.                                        continued.
#    -- NAME  Mon, 21 Dec 2026 00:00:00 +0000
# The RPM's release of each entry carries the tag of this build's release, as its own does.
function(echoprobe_write_rpm_changelog)
  file(STRINGS ${echoprobe_debian_dir}/changelog lines)
  set(rpm "")
  set(items "")
  set(version "")
  set(tag "")
  if(echoprobe_distribution_tag)
    set(tag ".${echoprobe_distribution_tag}")
  endif()
  foreach(line IN LISTS lines)
    if(line MATCHES "^echoprobe \\(([^)]+)\\) ")
      set(version ${CMAKE_MATCH_1})
      set(items "")
    elseif(line MATCHES "^  \\* (.+)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.+)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      if(version STREQUAL "")
        message(FATAL_ERROR "debian/changelog: a trailer before any entry: ${line}")
      endif()
      set(name ${CMAKE_MATCH_1})
      set(weekday ${CMAKE_MATCH_2})
      set(day ${CMAKE_MATCH_3})
      set(month ${CMAKE_MATCH_4})
      set(year ${CMAKE_MATCH_5})
      if(day MATCHES "^[0-9]$")
        set(day 0${day})
      endif()
      string(APPEND rpm "* ${weekday} ${month} ${day} ${year} ${name} - ${version}${tag}\n${items}\n")
      set(version "")
    elseif(NOT line STREQUAL "" AND NOT line MATCHES "^ *$")
      message(FATAL_ERROR "debian/changelog: an item is `  * TEXT`, continued on lines indented "
                          "by four spaces: ${line}")
    endif()
  endforeach()
  if(rpm STREQUAL "")
    message(FATAL_ERROR "debian/changelog has no entry")
  endif()
  # It does not end in a blank line.
  string(REGEX REPLACE "\n+$" "\n" rpm "${rpm}")
  file(WRITE ${echoprobe_packaging_dir}/changelog.rpm "${rpm}")
endfunction()

echoprobe_write_rpm_changelog()
# debhelper's place for its own snippets, which cpack has none of, goes.
foreach(script postinst prerm postrm)
  set(source ${echoprobe_debian_dir}/echoprobe.${script})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "#DEBHELPER#\n" "" text "${text}")
  file(WRITE ${echoprobe_packaging_dir}/debian/${script} "${text}")
endforeach()
