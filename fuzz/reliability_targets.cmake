# Fuzz targets beyond the decoder: the automation dispatch (desk and
# automation sources instrumented like protocol_fuzz) and the INI settings
# store. Included from fuzz/CMakeLists.txt inside its clang/ORDRELAY_FUZZ block.
set(ORDRELAY_FUZZ_FLAGS -fsanitize=fuzzer-no-link,${ORDRELAY_FUZZ_SANITIZERS}
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)

file(GLOB FUZZ_DESK_SOURCES CONFIGURE_DEPENDS ${ORDRELAY_ROOT}/src/desk/*.cpp ${ORDRELAY_ROOT}/src/automation/*.cpp)
add_library(desk_automation_fuzz STATIC ${FUZZ_DESK_SOURCES})
target_include_directories(desk_automation_fuzz PUBLIC ${ORDRELAY_ROOT}/src)
target_compile_options(desk_automation_fuzz PRIVATE ${ORDRELAY_FUZZ_FLAGS})
target_link_libraries(desk_automation_fuzz PUBLIC protocol_fuzz)

add_library(ini_settings_fuzz_lib STATIC ${ORDRELAY_ROOT}/src/app/ini_settings.cpp)
target_include_directories(ini_settings_fuzz_lib PUBLIC ${ORDRELAY_ROOT}/src)
target_compile_options(ini_settings_fuzz_lib PRIVATE ${ORDRELAY_FUZZ_FLAGS})

foreach(target automation_dispatch_fuzz ini_settings_fuzz)
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp)
    target_include_directories(${target} PRIVATE ${ORDRELAY_ROOT}/tests)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,${ORDRELAY_FUZZ_SANITIZERS}
        -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,${ORDRELAY_FUZZ_SANITIZERS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
target_link_libraries(automation_dispatch_fuzz PRIVATE desk_automation_fuzz)
target_link_libraries(ini_settings_fuzz PRIVATE ini_settings_fuzz_lib)

# The gateway's parsers: JSON arguments, alert bodies, listen addresses,
# times and the dashboard's cookie and origin rules, with the few sources
# they need (no Beast, no sockets).
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL REQUIRED)
add_library(gateway_parsers_fuzz_lib STATIC
    ${ORDRELAY_ROOT}/src/gateway/gateway_json.cpp ${ORDRELAY_ROOT}/src/gateway/alert_request.cpp
    ${ORDRELAY_ROOT}/src/gateway/gateway_config.cpp ${ORDRELAY_ROOT}/src/gateway/token_store.cpp
    ${ORDRELAY_ROOT}/src/gateway/dashboard_rules.cpp
    ${ORDRELAY_ROOT}/src/automation/automation_methods.cpp)
target_include_directories(gateway_parsers_fuzz_lib PUBLIC ${ORDRELAY_ROOT}/src)
target_compile_options(gateway_parsers_fuzz_lib PRIVATE ${ORDRELAY_FUZZ_FLAGS})
target_link_libraries(gateway_parsers_fuzz_lib PUBLIC nlohmann_json::nlohmann_json OpenSSL::Crypto)
add_executable(gateway_parsers_fuzz ${CMAKE_CURRENT_LIST_DIR}/gateway_parsers_fuzz.cpp)
target_compile_options(gateway_parsers_fuzz PRIVATE -fsanitize=fuzzer,${ORDRELAY_FUZZ_SANITIZERS}
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
target_link_options(gateway_parsers_fuzz PRIVATE -fsanitize=fuzzer,${ORDRELAY_FUZZ_SANITIZERS})
set_target_properties(gateway_parsers_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_link_libraries(gateway_parsers_fuzz PRIVATE gateway_parsers_fuzz_lib)
