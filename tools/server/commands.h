// The commands of vnxserver, each an entry point `int (argc, argv)` taking
// the arguments after the command's name (the project first) and
// returning the exit status (0; 1 failed; 2 bad arguments), and what they
// share: the usage text and how a project is named in messages.
#pragma once

#include <string>

namespace kitserver {

// The usage of every command (main.cpp).
extern const char USAGE[];

// The project as named in messages: a connection string may hold a
// password, so a PostgreSQL project is never shown by it. Thread-safe.
std::string ShownProject(const std::string& project);

int RunCommand(int argc, char** argv);     // serve.cpp
int InitCommand(int argc, char** argv);    // admin.cpp
int AddCoreCommand(int argc, char** argv);
int AddUnitsCommand(int argc, char** argv);
int ReportCommand(int argc, char** argv);

}  // namespace kitserver
