# The build settings: a plain configure, without a preset, has the release settings.
add_test(NAME Build.PlainConfigureHasTheReleaseSettings
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/plain-configure
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_default_build.cmake)
set_tests_properties(Build.PlainConfigureHasTheReleaseSettings PROPERTIES LABELS build)

# The layers: every folder includes only its own headers and those of the folders below it.
add_test(NAME Build.IncludesRunOnlyDownward
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_layers.cmake)
set_tests_properties(Build.IncludesRunOnlyDownward PROPERTIES LABELS build)
