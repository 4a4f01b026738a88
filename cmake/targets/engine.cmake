# The scriptable fake engine used by the engine bridge's tests and bench.
add_executable(fake-engine ${PROJECT_SOURCE_DIR}/tests/fixtures/fake_engine.cpp)
target_link_libraries(fake-engine PRIVATE nlohmann_json::nlohmann_json)
# Starts fast and stays out of the sanitizers' way in forked grandchildren.
target_compile_options(fake-engine PRIVATE -fno-sanitize=all)
target_link_options(fake-engine PRIVATE -fno-sanitize=all)

# The bench target is made after this file is read: wire it up at the end.
function(talmira_engine_bench_setup)
  if(TARGET engine_bench)
    target_compile_definitions(engine_bench PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
    add_dependencies(engine_bench fake-engine)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL talmira_engine_bench_setup)
