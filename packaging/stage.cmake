# Run by CPack on the staged install tree before it makes a package: lays the tree out as the
# package's distribution expects it.

set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/echoprobe)
set(manual ${root}/usr/share/man/man1/echoprobe.1)

# Writes FILE compressed as gzip -9n does (no name, no time stamp, so the package is
# reproducible) to OUTPUT, readable by all.
function(echoprobe_gzip file output)
  execute_process(COMMAND gzip -9n --stdout ${file} OUTPUT_FILE ${output}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file}: ${status}")
  endif()
  file(CHMOD ${output} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Both distributions ship manual pages compressed.
echoprobe_gzip(${manual} ${manual}.gz)
file(REMOVE ${manual})

if(CPACK_GENERATOR STREQUAL "DEB")
  # The unit stays under /usr/lib/systemd/system, as in the RPM: with /usr merged, /lib is a
  # link to usr/lib, and dpkg warns on removal about a /lib/systemd/system that other
  # packages' units keep. The licence gives way to debian/copyright, and the changelog and
  # lintian's overrides are debian/'s too, as in the packages built from debian/.
  file(REMOVE ${doc}/LICENSE)
  file(COPY_FILE ${CPACK_ECHOPROBE_DEBIAN_DIR}/copyright ${doc}/copyright)
  file(CHMOD ${doc}/copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  echoprobe_gzip(${CPACK_ECHOPROBE_DEBIAN_DIR}/changelog ${doc}/changelog.Debian.gz)
  set(overrides ${root}/usr/share/lintian/overrides)
  file(MAKE_DIRECTORY ${overrides})
  file(COPY_FILE ${CPACK_ECHOPROBE_DEBIAN_DIR}/echoprobe.lintian-overrides ${overrides}/echoprobe)
  file(CHMOD ${overrides}/echoprobe PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
