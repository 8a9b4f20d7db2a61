#pragma once

// What the database tool needs of the system, per platform: whole input
// files, standard input and output as bytes, the atomic writer of the
// program's files, and its arguments as UTF-8.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_access.h"

namespace tarnwick::db {

// Unlike FileAccess, tells a missing or unreadable file from an empty one.
bool readInputFile(const std::string& path, std::string& out);
bool readStandardInput(std::string& out);
bool writeStandardOutput(std::string_view bytes);
// The files the program itself reads and writes (atomic replacement).
std::unique_ptr<FileAccess> programFiles();
// The arguments, the tool's own name not counted.
std::vector<std::string> toolArguments(int argc, char** argv);

}  // namespace tarnwick::db
