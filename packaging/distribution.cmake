# Each package is named by the release it was built on, whose C library (or a newer one) it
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
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_RELEASE 1)
if(echoprobe_distribution_tag)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1~${echoprobe_distribution_tag})
  set(CPACK_RPM_PACKAGE_RELEASE 1.${echoprobe_distribution_tag})
endif()
