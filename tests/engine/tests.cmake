# The engine bridge's tests drive the real supervisor against the fake
# engine (cmake/targets/engine.cmake).
talmira_plain_tests(EXCEPT process_test.cpp supervisor_test.cpp request_test.cpp engine_call_test.cpp generation_test.cpp
                           memory_sync_test.cpp)

foreach(name process supervisor request)
  talmira_test(engine_${name}_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine/${name}_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
    TIMEOUT 120
    LABELS engine)
  target_compile_definitions(engine_${name}_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
  target_include_directories(engine_${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
  add_dependencies(engine_${name}_test fake-engine)
endforeach()

# The engine commands (engine_call, output generation, memory sync) against
# the fake engine and the local HTTPS test service.
foreach(name engine_call generation memory_sync)
  talmira_test(${name}_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine/${name}_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
    LIBS talmira_test_service
    TIMEOUT 180
    LABELS engine)
  target_compile_definitions(${name}_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
  target_include_directories(${name}_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
  add_dependencies(${name}_test fake-engine)
endforeach()
