# The version of every program comes from the VERSION file at the root of the tree: the
# project_version target gives its users the generated header project_version.h with it.
file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION PROJECT_VERSION_TEXT LIMIT_COUNT 1)
if(NOT PROJECT_VERSION_TEXT MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION must hold one version such as 1.2.3, not '${PROJECT_VERSION_TEXT}'")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/project_version.h.in
               ${PROJECT_BINARY_DIR}/generated/project_version.h @ONLY)
add_library(project_version INTERFACE)
target_include_directories(project_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
