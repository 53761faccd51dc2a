// The release of this build, as stated in the project's build description.
#pragma once

#include <string_view>

// "1.5.3": the version alone, without a name or a "v".
std::string_view kestrixVersion();
