// Folders whose changes must outlive a crash of the machine: the spool's
// and the silences' files are written beside a temporary name, renamed into
// place, and the folder is flushed.
#pragma once

#include <string>

// Flushes the folder itself, so that a rename or removal in it survives a
// crash of the machine. False with the reason in `*err`.
bool fsyncFolder(const std::string& path, std::string* err);

// The folder that holds `path`: "." for a bare name, "/" for a name at the
// root.
std::string parentOf(const std::string& path);
