# The access policy and the display-free half of the window shell: access check, scope reading,
# application folders and the plugin services. Builds and tests without GTK or a display.
# Included from the top-level list before src/shell, whose library links it.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

set(DOSSARIM_POLICY_SHELL_SOURCES
  acl.cpp
  bounded_json.cpp
  checked_path.cpp
  folders.cpp
  folder_watch.cpp
  fs_service.cpp
  http_transfer.cpp
  minisign.cpp
  opener_service.cpp
  opener_url.cpp
  os_service.cpp
  path_service.cpp
  paths.cpp
  patterns.cpp
  resources.cpp
  scope.cpp
  semver.cpp
  service_args.cpp
  store_service.cpp
  unsupported_service.cpp
  updater_service.cpp
  upload_service.cpp
)
list(TRANSFORM DOSSARIM_POLICY_SHELL_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/shell/)

add_library(dossarim_policy STATIC ${CMAKE_SOURCE_DIR}/config/access_policy.cpp
  ${DOSSARIM_POLICY_SHELL_SOURCES})
target_include_directories(dossarim_policy PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_link_libraries(dossarim_policy PUBLIC nlohmann_json::nlohmann_json PkgConfig::GIO Threads::Threads
  PRIVATE CURL::libcurl PkgConfig::SODIUM)
target_compile_definitions(dossarim_policy PRIVATE
  DOSSARIM_FRONTEND_ORIGIN_SETTING="${DOSSARIM_FRONTEND_ORIGIN}"
  DOSSARIM_CASE_LAW_ORIGIN_SETTING="${DOSSARIM_CASE_LAW_ORIGIN}"
  DOSSARIM_APP_VERSION_SETTING="${PROJECT_VERSION}"
  DOSSARIM_DEV_BUILD=$<BOOL:${DOSSARIM_DEV_BUILD}>)
set_target_properties(dossarim_policy PROPERTIES POSITION_INDEPENDENT_CODE ON)
