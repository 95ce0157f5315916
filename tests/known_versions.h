// The versions the launcher's worker last published, as the interface reads
// them: what the tests of the check and the update look at.
#pragma once

#include "versionControl.h"

inline version_record known_latest()
{
    version_snapshot known;
    version_control_snapshot(&known);
    return known.latest;
}

inline version_record known_installed()
{
    version_snapshot known;
    version_control_snapshot(&known);
    return known.installed;
}
