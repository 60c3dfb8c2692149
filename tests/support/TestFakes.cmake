# The one fake of each kind the session is given in tests (QtCore only): the
# settings, a recording log, a scripted event socket and listener, and the
# journal they write their steps into. tests/support builds them as
# quorvel_testfakes; the fuzzer builds the same sources in with its own
# instrumentation, so the list is kept here once for both.
set(QUORVEL_TEST_FAKES_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUORVEL_TEST_FAKES
  ${QUORVEL_TEST_FAKES_DIR}/Journal.h ${QUORVEL_TEST_FAKES_DIR}/Journal.cpp
  ${QUORVEL_TEST_FAKES_DIR}/ByteStream.h ${QUORVEL_TEST_FAKES_DIR}/ByteStream.cpp
  ${QUORVEL_TEST_FAKES_DIR}/EditableTunnelSettings.h
  ${QUORVEL_TEST_FAKES_DIR}/RecordingLog.h ${QUORVEL_TEST_FAKES_DIR}/RecordingLog.cpp
  ${QUORVEL_TEST_FAKES_DIR}/ScriptedEventSocket.h ${QUORVEL_TEST_FAKES_DIR}/ScriptedEventSocket.cpp
  ${QUORVEL_TEST_FAKES_DIR}/ScriptedListener.h ${QUORVEL_TEST_FAKES_DIR}/ScriptedListener.cpp
)
