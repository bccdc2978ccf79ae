# The access policy and the display-free half of the window shell: access check, scope reading,
# application folders and the plugin services. Builds and tests without GTK or a display.
# Included from the top-level list before src/shell, whose library links it.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

set(DOSSARIM_POLICY_SHELL_SOURCES
  acl.cpp
  folders.cpp
  fs_service.cpp
  opener_service.cpp
  os_service.cpp
  path_service.cpp
  paths.cpp
  patterns.cpp
  resources.cpp
  scope.cpp
  service_args.cpp
  store_service.cpp
  unsupported_service.cpp
)
list(TRANSFORM DOSSARIM_POLICY_SHELL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/shell/)

add_library(dossarim_policy STATIC ${CMAKE_SOURCE_DIR}/config/access_policy.cpp
  ${DOSSARIM_POLICY_SHELL_SOURCES})
target_include_directories(dossarim_policy PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(dossarim_policy PUBLIC nlohmann_json::nlohmann_json PkgConfig::GIO Threads::Threads)
target_compile_definitions(dossarim_policy PRIVATE
  DOSSARIM_FRONTEND_ORIGIN_SETTING="${DOSSARIM_FRONTEND_ORIGIN}"
  DOSSARIM_CASE_LAW_ORIGIN_SETTING="${DOSSARIM_CASE_LAW_ORIGIN}")
set_target_properties(dossarim_policy PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The compiled-in application configuration and the shell context built from it (needs the
# window shell's types).
if(DOSSARIM_BUILD_SHELL)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/icons/32x32.rgba DEFAULT_ICON_HEX HEX)
  string(LENGTH "${DEFAULT_ICON_HEX}" DEFAULT_ICON_HEX_LENGTH)
  if(NOT DEFAULT_ICON_HEX_LENGTH EQUAL 8192)
    message(FATAL_ERROR "config/icons/32x32.rgba must hold 32 x 32 RGBA pixels (4096 bytes)")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," DEFAULT_ICON_BYTES "${DEFAULT_ICON_HEX}")
  configure_file(default_icon.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/default_icon.cpp @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS icons/32x32.rgba)

  add_library(dossarim_config STATIC config.cpp policy.cpp ${CMAKE_CURRENT_BINARY_DIR}/default_icon.cpp)
  target_include_directories(dossarim_config PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(dossarim_config PUBLIC dossarim_shell)
  target_compile_definitions(dossarim_config PRIVATE
    DOSSARIM_FRONTEND_ORIGIN_SETTING="${DOSSARIM_FRONTEND_ORIGIN}"
    DOSSARIM_UPDATER_ENDPOINT_SETTING="${DOSSARIM_UPDATER_ENDPOINT}"
    DOSSARIM_UPDATER_PUBKEY_SETTING="${DOSSARIM_UPDATER_PUBKEY}")
  target_link_libraries(dossarim_config PUBLIC dossarim_policy)
endif()
