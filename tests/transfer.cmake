# The transport: replies, redirects, validators, bounds and cancel against a
# scripted server inside the test (portable), and the update server setting.
quorvane_test(test_transfer SOURCES test_transfer.cpp LIBS quorvane_transfer quorvane_release_fixtures)
