#pragma once
// The AWS profiles of the shared configuration and credentials files, read directly for the
// connection setup's profile picker and to tell whether a profile signs in through AWS single
// sign-on. Independent of the credential chain: this reads only section names and the region and
// output keys, in the files' plain line layout, and every call reads the files again.
#include "records/app_error.hpp"
#include "records/queues.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::sqs_service {

// The ".aws" folder of the user's home folder.
std::expected<std::filesystem::path, records::AppError> aws_home_dir();

// AWS_CONFIG_FILE when set and not empty (taken as written), else ~/.aws/config.
std::expected<std::filesystem::path, records::AppError> aws_config_file_path();

// The profiles of one file's text, in file order. Never fails.
std::vector<records::AwsProfile> parse_profile_file(std::string_view content, bool is_credentials_file);

// The profiles of both files, sorted by name, each name once, with a "default" entry first when the
// files define none.
std::expected<std::vector<records::AwsProfile>, records::AppError> list_aws_profiles();

// True when the profile's section of the configuration file has a line beginning with "sso_".
bool profile_uses_sso(std::string_view profile);

}  // namespace ombrel::sqs_service
