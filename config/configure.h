// Interactive configuration: the question-and-answer dialogue on the
// terminal that edits client.cfg in three groups (identity, network,
// advanced), saving the file after each group, and then asks for the
// assignment servers (the primary, then an optional secondary) when neither
// client.cfg nor the build names a primary one. Prompts go to the console
// only (v3Print), never to the log; answers are read a line at a time into a
// 64-byte buffer, so at most 63 characters of an answer are kept.
#pragma once

#include <cstdint>

// Size of the answer buffer of every question.
inline constexpr uint32_t ANSWER_SIZE = 64;

// Configure result: terminal input ended during the dialogue. What had been
// answered is saved, but asking again cannot help: when LoadSettings still
// fails after this result, start-up must stop (say what is missing, exit -1)
// instead of repeating the dialogue.
inline constexpr int CONFIGURE_INPUT_ENDED = -1;

// Runs the whole dialogue: loads client.cfg into settingsStore (a failure is
// ignored), asks the identity, network and advanced questions (and the
// assignment servers when neither client.cfg nor the build names a primary:
// the primary is asked again, saying why, while it is left empty; the
// secondary, skipped when client.cfg or the build names one, may be left
// empty; an answer that is not "host" or "host:port" is asked again), seeds the
// pseudo-random generator with the low 32 bits of the user ID and reloads
// client.cfg. The process-wide settings values are not changed; the caller
// writes MyVornex.html (which shows the answers) and runs LoadSettings
// afterwards.
// Returns 0 when the dialogue ran with input to the end, or
// CONFIGURE_INPUT_ENDED when the end of terminal input was met at any prompt
// (an empty answer was taken there; a choice question without a stored
// value then ends the dialogue with a message). Main thread only.
int Configure();

// Checks an answer against a list of choices. When defaultAnswer is given
// and the answer is empty, the answer becomes the default (copied into the
// buffer, cut to answerSize - 1 characters) and is accepted. Otherwise a
// one-character answer matches a choice whose first character equals it
// lower-cased, and a longer answer matches a choice it begins with,
// compared without regard to case over the choice's length; the first
// matching choice, in order, replaces the answer in the buffer.
// Returns 1 when accepted, 0 when rejected (buffer unchanged).
int MatchAnswer(const char* defaultAnswer, char* answer, uint64_t answerSize,
                const char* const* choices, uint32_t choiceCount);

// "vnx" for 1, "ruk" for 2, "no-pref" for anything else. Static text.
const char* ClientTypeName(uint32_t type);
// 2 for exactly "ruk", 1 for exactly "vnx", 0 for anything else (also null).
uint16_t ClientTypeFromName(const char* name);
