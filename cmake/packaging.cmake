# Installation layout and the files generated for it: the manual page (from the command
# table's help texts) and the shell completions (printed by vdft itself). `cmake --install`
# puts them under the prefix; scripts/release.sh builds `vdft_package_files` first and
# installs into its package staging directory.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

# Like the unit tests it links no Private Networks bundle (the core sees none then).
add_executable(vdft-manpage EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/manpage/main.cpp)
target_link_libraries(vdft-manpage PRIVATE vdft_core)
set_target_properties(vdft-manpage PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# string(TIMESTAMP) honours SOURCE_DATE_EPOCH, so a release's page carries its source date.
string(TIMESTAMP VDFT_MANPAGE_DATE "%Y-%m-%d" UTC)
set(pkg_dir ${CMAKE_BINARY_DIR}/package-files)
set(manpage ${pkg_dir}/vdft.1.gz)
set(completions ${pkg_dir}/vdft.bash ${pkg_dir}/_vdft ${pkg_dir}/vdft.fish)
add_custom_command(OUTPUT ${manpage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_dir}
  COMMAND sh -c "\"$1\" \"$2\" \"$3\" | gzip -9n > \"$4\"" sh
          $<TARGET_FILE:vdft-manpage> ${VDFT_VERSION} ${VDFT_MANPAGE_DATE} ${manpage}
  DEPENDS vdft-manpage VERBATIM)
add_custom_command(OUTPUT ${completions}
  COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/completions.sh $<TARGET_FILE:vdft> ${pkg_dir}
  DEPENDS vdft ${CMAKE_SOURCE_DIR}/packaging/completions.sh VERBATIM)
add_custom_target(vdft_package_files DEPENDS ${manpage} ${completions})

install(TARGETS vdft RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
install(FILES ${pkg_dir}/vdft.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME vdft OPTIONAL)
install(FILES ${pkg_dir}/_vdft DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions OPTIONAL)
install(FILES ${pkg_dir}/vdft.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vdft)
