# The engine bridge's tests: a scriptable fake engine and the tests that
# drive the real supervisor against it.
add_executable(fake-engine ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/fake_engine.cpp)
target_link_libraries(fake-engine PRIVATE nlohmann_json::nlohmann_json)
# Starts fast and stays out of the sanitizers' way in forked grandchildren.
target_compile_options(fake-engine PRIVATE -fno-sanitize=all)
target_link_options(fake-engine PRIVATE -fno-sanitize=all)

foreach(name process supervisor request)
  talmira_test(engine_${name}_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine/${name}_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
    TIMEOUT 120
    LABELS engine)
  target_compile_definitions(engine_${name}_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
  target_include_directories(engine_${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
  add_dependencies(engine_${name}_test fake-engine)
endforeach()
