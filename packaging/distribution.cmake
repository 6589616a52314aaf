# For the packages cpack makes (the RPM, and the Debian packages of the cross builds; debian/rules
# tags the native ones the same way). Each package is named by the release it was built on, whose C library (or a newer one) it
# needs: 0.1.0-1~deb13 sorts below a plain 0.1.0-1, and the RPM's release carries the same
# tag as its dist tag (1.deb13). "auto" reads the tag from /etc/os-release; give another, or
# none with -DECHOPROBE_DISTRIBUTION_TAG=.
set(ECHOPROBE_DISTRIBUTION_TAG auto CACHE STRING
    "The build release's tag in the packages' versions (deb13), auto, or empty for none")
set(echoprobe_distribution_tag "${ECHOPROBE_DISTRIBUTION_TAG}")
if(echoprobe_distribution_tag STREQUAL "auto")
  set(echoprobe_distribution_tag "")
  set(echoprobe_os_id "")
  set(echoprobe_os_version "")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release echoprobe_os_id REGEX "^ID=")
    file(STRINGS /etc/os-release echoprobe_os_version REGEX "^VERSION_ID=")
  endif()
  string(REGEX REPLACE "^[A-Z_]+=\"?([^\"]*)\"?$" "\\1" echoprobe_os_id "${echoprobe_os_id}")
  string(REGEX REPLACE "^[A-Z_]+=\"?([^\"]*)\"?$" "\\1" echoprobe_os_version
                       "${echoprobe_os_version}")
  # Debian testing and unstable have no VERSION_ID, and so no tag.
  if(echoprobe_os_id STREQUAL "debian" AND echoprobe_os_version MATCHES "^[0-9]+$")
    set(echoprobe_distribution_tag deb${echoprobe_os_version})
  elseif(echoprobe_os_id STREQUAL "ubuntu" AND echoprobe_os_version MATCHES "^[0-9.]+$")
    set(echoprobe_distribution_tag ubuntu${echoprobe_os_version})
  endif()
endif()
# The version and the packages' revision are those of the latest entry of debian/changelog,
# the one changelog; project() must name the same version.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog echoprobe_changelog_head LIMIT_COUNT 1)
if(NOT echoprobe_changelog_head MATCHES "^echoprobe \\(([0-9][0-9.]*)-([0-9][0-9.]*)\\) ")
  message(FATAL_ERROR "debian/changelog: the latest entry is not `echoprobe (VERSION-REVISION) ...`: "
                      "${echoprobe_changelog_head}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "debian/changelog's latest entry is version ${CMAKE_MATCH_1}, project() says "
                      "${PROJECT_VERSION}: give both the same")
endif()
set(echoprobe_package_revision ${CMAKE_MATCH_2})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${echoprobe_package_revision})
set(CPACK_RPM_PACKAGE_RELEASE ${echoprobe_package_revision})
if(echoprobe_distribution_tag)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${echoprobe_package_revision}~${echoprobe_distribution_tag})
  set(CPACK_RPM_PACKAGE_RELEASE ${echoprobe_package_revision}.${echoprobe_distribution_tag})
endif()
