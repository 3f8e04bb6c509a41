#pragma once
// The one version string of the three programs, from the build's project version.

#ifndef PJ_VERSION
#error "PJ_VERSION is set by the build"
#endif

inline constexpr const char* kProgramVersion = PJ_VERSION;
