# Run by CPack on the staged tree before it builds the .deb: what Debian's
# policy asks of a binary package beyond the install rules. The copyright
# file and a changelog in the package's doc directory, manual pages
# compressed, and the static library without its debug sections (the
# shared objects and the tool are stripped by CPACK_STRIP_FILES).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_TFTPC_COPYRIGHT}" "${doc}/copyright")
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog" "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n\n -- ${CPACK_PACKAGE_CONTACT}  ${when}\n")
file(GLOB_RECURSE pages "${root}/share/man/*.[0-9]")
foreach(f "${doc}/changelog" ${pages})
  execute_process(COMMAND gzip -9n -f "${f}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB archives "${root}/lib/*.a" "${root}/lib/*/*.a")
foreach(a ${archives})
  execute_process(COMMAND "${CPACK_TFTPC_STRIP}" --strip-debug "${a}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
