#pragma once
// credential_process: a profile names a program whose standard output is a JSON document with the
// credentials. The command line is split into arguments as a POSIX shell would split words (quotes
// and backslashes), but no shell runs it: ";", "|", "$(...)" and the like are plain text.
#include "aws/credentials/provider.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::aws {

// Splits a command line into words: blanks separate words; '...' keeps everything literally;
// "..." keeps everything but a backslash before $ ` " \ or a line feed; a backslash outside quotes
// keeps the next character. An unclosed quote or a trailing backslash is an error.
std::expected<std::vector<std::string>, std::string> split_command_line(std::string_view command);

// Parses the program's output (JSON with "Version": 1).
std::expected<Credentials, CredentialsError> parse_process_output(std::string_view output);

// Runs `command` once and returns what it printed as credentials. The program's standard error
// is read and dropped: it may hold secrets. Cancelling kills the program.
support::awaitable<std::expected<Credentials, CredentialsError>> run_credential_process(
    std::string command, const support::CancellationToken& cancel);

}  // namespace ombrel::aws
