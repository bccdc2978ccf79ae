# The program's start-up: a fatal failure before any window exists ends it with status 101.
if(TARGET dossarim)
  add_test(NAME Program.FatalStartUpFailureExits101
           COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:dossarim>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/support/check_fatal_start.cmake)
  set_tests_properties(Program.FatalStartUpFailureExits101 PROPERTIES LABELS shell)
endif()

# The end-to-end tests start the real program.
if(TARGET test_shell_program AND TARGET dossarim)
  add_dependencies(test_shell_program dossarim)
  target_compile_definitions(test_shell_program PRIVATE
    DOSSARIM_PROGRAM="$<TARGET_FILE:dossarim>")
endif()

# The development page in the window, against the demo portal program.
if(TARGET test_shell_devpage AND TARGET dossarim)
  add_dependencies(test_shell_devpage dossarim dossarim_demo_portal)
  target_compile_definitions(test_shell_devpage PRIVATE
    DOSSARIM_PROGRAM="$<TARGET_FILE:dossarim>"
    DOSSARIM_DEMO_PORTAL="$<TARGET_FILE:dossarim_demo_portal>")
endif()
