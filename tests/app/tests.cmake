# Start-up, shared state, dispatch and the exit sequence.
talmira_plain_tests(EXCEPT exit_test.cpp engine_commands_test.cpp quick_commands_test.cpp bridge_load_window_test.cpp
  progress_flood_window_test.cpp late_reply_window_test.cpp state_events_window_test.cpp
  reply_bytes_window_test.cpp ended_calls_window_test.cpp web_process_window_test.cpp bridge_traffic_window_test.cpp
  bridge_guard_window_test.cpp bridge_pace_window_test.cpp bridge_memory_window_test.cpp bridge_history_window_test.cpp)
# The page's command client, read by the dispatch test.
target_compile_definitions(dispatch_test PRIVATE PAGE_CLIENT_PATH="${PROJECT_SOURCE_DIR}/ui/src/bridge/client.ts")

talmira_test(shell_exit_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/exit_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
  LIBS talmira_test_service
  TIMEOUT 60)
target_compile_definitions(shell_exit_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
target_include_directories(shell_exit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
add_dependencies(shell_exit_test fake-engine)

# The engine commands through dispatch, over the fake engine.
talmira_test(engine_commands_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/engine_commands_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
  TIMEOUT 120)
target_compile_definitions(engine_commands_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
target_include_directories(engine_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
add_dependencies(engine_commands_test fake-engine)

# The quick commands while the service, the token or a long read keeps
# others waiting, over the fake engine and the local test service.
# A small quarantine, so that what the memory case measures is the memory
# the readers hold, not what the sanitizer keeps of freed blocks.
talmira_test(quick_commands_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/app/quick_commands_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/engine/harness.cpp
  LIBS talmira_test_service
  ENV "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16"
  TIMEOUT 600)
target_compile_definitions(quick_commands_test PRIVATE FAKE_ENGINE_PATH="$<TARGET_FILE:fake-engine>")
target_include_directories(quick_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine)
add_dependencies(quick_commands_test fake-engine)

# A thousand commands at once through the page bridge of the real window,
# over the fake engine.
talmira_window_test(bridge_load_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)

# A flood of progress for one request through the real window.
talmira_window_test(progress_flood_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"
  TIMEOUT 240
  LABELS gui bridge)
# The same flood five times over: only that many lines show whether the
# core's memory grows with them.
talmira_test_variant(progress_flood_large_window_test OF progress_flood_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16" "TALMIRA_FLOOD_LINES=100000"
  TIMEOUT 600
  LABELS gui bridge heavy)


# A large engine answer given long after its call, through the real window.
talmira_window_test(late_reply_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)
# The late answer at the size that once crashed the program (60 MiB): only
# that size shows the fault, and through the sanitizers it takes minutes.
talmira_test_variant(late_reply_large_window_test OF late_reply_window_test
  FILTER LateReply.*
  ENV "ASAN_OPTIONS=detect_leaks=0" "TALMIRA_LATE_REPLY_MIB=60"
  TIMEOUT 900
  LABELS gui bridge heavy)

# The engine's status through the real window while the page is busy and
# while nobody listens.
talmira_window_test(state_events_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)

# The bound on answers waiting for the page, through the real window; the
# full-size case is heavy.
talmira_window_test(reply_bytes_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0" "GTEST_FILTER=-ReplyBytesHeavy.*"
  TIMEOUT 300
  LABELS gui bridge)
talmira_test_variant(reply_bytes_heavy_window_test OF reply_bytes_window_test
  FILTER ReplyBytesHeavy.*
  ENV "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16"
  TIMEOUT 1800
  LABELS gui bridge heavy)
# The 150 long answers of 4 MiB in the tree without sanitizers, where
# WebKit's allocator is on (scripts/heavy-tests.sh --bridge; the sanitizer
# tree has them in the entry above).
talmira_test_variant(reply_bytes_long_window_test OF reply_bytes_window_test
  FILTER ReplyBytesHeavy.LongAnswers*
  TIMEOUT 1800
  LABELS gui bridge heavy unsanitized)

# Engine calls the engine holds, ended at once by the time-out and by the
# engine's exit, through the real window; the thousands that once brought
# the program down are heavy.
talmira_window_test(ended_calls_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)
talmira_test_variant(ended_calls_heavy_window_test OF ended_calls_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0" "TALMIRA_ENDED_CALLS=5000"
  TIMEOUT 1200
  LABELS gui bridge heavy)
# The thousands ended at once by the time-out and by the engine's exit, in
# the tree without sanitizers only, where WebKit's own allocator sees what
# the core hands it (label `unsanitized`: left out of the sanitizer tree).
talmira_test_variant(ended_calls_many_window_test OF ended_calls_window_test
  FILTER EndedCalls.HeldCalls*
  ENV "TALMIRA_ENDED_CALLS=5000"
  TIMEOUT 900
  LABELS gui bridge unsanitized)

# The page's ordinary traffic at a busy page's pace: quick commands in
# loops, and answers of 10 KiB to 900 KiB one after another.
talmira_window_test(bridge_traffic_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 600
  LABELS gui bridge)

# What a page script can do to calls not its own, through the real window.
talmira_window_test(bridge_guard_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)

# The long road's pace and order against a page script's Promise.prototype.then
# and forged keys, through the real window.
talmira_window_test(bridge_pace_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 400
  LABELS gui bridge)

# The core's memory after direct answers and events through the real
# window: measured where WebKit's own allocator is on, so in the tree
# without sanitizers only (label `unsanitized`).
talmira_window_test(bridge_memory_window_test
  TIMEOUT 900
  LABELS gui bridge unsanitized)

# Forty readers of one 6 MiB history through the real window (larger with
# TALMIRA_HISTORY_MIB and TALMIRA_HISTORY_READERS): measured where WebKit's
# own allocator is on, so in the tree without sanitizers only (label
# `unsanitized`).
talmira_window_test(bridge_history_window_test
  TIMEOUT 900
  LABELS gui bridge unsanitized)

# The page's web process killed under the real window.
talmira_window_test(web_process_window_test
  ENV "ASAN_OPTIONS=detect_leaks=0"
  TIMEOUT 300
  LABELS gui bridge)
