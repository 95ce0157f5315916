# The version grammar, the signed version record, the trust state (keys, the
# highest version seen, the installation's identifier) and the staged rollout.
# Portable: these run under Wine too.
quorvane_test(test_version_grammar SOURCES test_version_grammar.cpp LIBS quorvane_version_record)
quorvane_test(test_signed_record SOURCES test_signed_record.cpp
    LIBS quorvane_signed_record quorvane_release_signing quorvane_storage PkgConfig::SODIUM)
