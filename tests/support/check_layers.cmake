# Checks the layer rule of the README's "Layout": each folder includes only its own headers and
# those of the folders below it.
#   cmake -DSOURCE_DIR=<sources> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_src/common "common")
set(allowed_src/citius "citius;common")
set(allowed_src/services "services;common")
set(allowed_src/shell "shell;services;common")
set(allowed_config "config;shell;services")
set(allowed_src/app "app;config;shell;services;citius;common")

set(faults "")
foreach(folder src/common src/citius src/services src/shell config src/app)
  file(GLOB files "${SOURCE_DIR}/${folder}/*.hpp" "${SOURCE_DIR}/${folder}/*.cpp"
       "${SOURCE_DIR}/${folder}/*.in")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" layer "${line}")
      if(NOT layer IN_LIST allowed_${folder})
        file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
        string(APPEND faults "\n  ${name}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "includes that run against the layers:${faults}")
endif()
