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
  # packages' units keep. The licence becomes Debian's copyright file, and the changelog takes
  # the name Debian gives the changelog of a package with a Debian revision.
  file(REMOVE ${doc}/LICENSE)
  file(COPY_FILE ${CPACK_ECHOPROBE_PACKAGING_DIR}/copyright ${doc}/copyright)
  file(CHMOD ${doc}/copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  echoprobe_gzip(${CPACK_ECHOPROBE_PACKAGING_DIR}/changelog.Debian ${doc}/changelog.Debian.gz)
endif()
