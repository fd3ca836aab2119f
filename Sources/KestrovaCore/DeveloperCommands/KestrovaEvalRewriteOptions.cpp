/*
 * Turns the argument list of the rewrite evaluation into resolved paths and settings. parse
 * returns none when the evaluation flag is absent, which lets a caller tell an ordinary start from
 * a faulty evaluation command; once the flag is there, the outcome is either complete options or
 * an invalidArguments error. Options are gathered first, checked together after the loop, and only
 * then resolved to paths.
 */
#include "KestrovaCore/DeveloperCommands/KestrovaEvalRewriteOptions.h"

#include "KestrovaCore/DeveloperCommands/Internal/EvalArguments.h"
#include "KestrovaCore/DeveloperCommands/KestrovaEvalCommandError.h"
#include "KestrovaCore/Shared/Text.h"

namespace kestrova {

const std::string& KestrovaEvalRewriteOptions::usageText() {
    static const std::string text =
        "用法：\n"
        "  KestrovaApp --kestrova-eval rewrite \\\n"
        "    --manifest Tests/EvalDataset/rewrite_manifest.json \\\n"
        "    --output /private/path/rewrite-candidate.jsonl \\\n"
        "    --system-name candidate \\\n"
        "    --confirm-live-api-costs\n"
        "\n"
        "说明：该命令会逐条调用当前配置的 Rewrite API。没有显式费用确认时不会发起任何请求。";
    return text;
}

std::optional<KestrovaEvalRewriteOptions> KestrovaEvalRewriteOptions::parse(
    const std::vector<std::string>& arguments, const std::filesystem::path& currentDirectoryURL,
    const Environment& environment) {
    using Error = KestrovaEvalCommandError;
    const auto flag = eval_internal::evalFlagIndex(arguments);
    if (!flag) return std::nullopt;
    // Covers both a flag with nothing behind it and a different task word; the size test guards
    // the element access.
    if (*flag + 1 >= arguments.size() || arguments[*flag + 1] != "rewrite") {
        throw Error::invalidArguments("评测命令目前支持：--kestrova-eval rewrite");
    }
    // Built up front because two checks use it: the one for a command without options and the one
    // after the loop.
    const std::string missing = "必须提供 --manifest、--output 和非空 system name。\n" + usageText();
    // The task word exists at this point, so equality means that nothing follows it.
    if (*flag + 2 == arguments.size()) throw Error::invalidArguments(missing);

    std::optional<std::string> manifest;
    std::optional<std::string> output;
    std::string systemName = "candidate";
    bool confirmed = false;
    for (std::size_t i = *flag + 2; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--manifest") {
            if (!hasValue) throw Error::invalidArguments("--manifest 缺少路径");
            // The increment steps over the value, which is taken as it stands. When an option is
            // repeated, the last value wins.
            manifest = arguments[++i];
        } else if (argument == "--output") {
            if (!hasValue) throw Error::invalidArguments("--output 缺少路径");
            output = arguments[++i];
        } else if (argument == "--system-name") {
            if (!hasValue) throw Error::invalidArguments("--system-name 缺少名称");
            // Trimmed before it is stored, so a name that trims to nothing becomes empty and is
            // refused after the loop.
            systemName = text::trimmed(arguments[++i]);
        } else if (argument == "--confirm-live-api-costs") {
            confirmed = true;
        } else if (argument == "--help" || argument == "-h") {
            // The usage text is thrown as soon as this is met; arguments further on are not
            // examined, but a bad one further left has already raised its own error.
            throw Error::invalidArguments(usageText());
        } else {
            throw Error::invalidArguments("未知评测参数：" + argument);
        }
    }
    if (!manifest || !output || systemName.empty()) throw Error::invalidArguments(missing);

    KestrovaEvalRewriteOptions options;
    options.manifestURL = eval_internal::resolvePath(*manifest, currentDirectoryURL, environment);
    options.outputURL = eval_internal::resolvePath(*output, currentDirectoryURL, environment);
    options.systemName = systemName;
    // Missing confirmation is not an error here. The flag is passed on for the caller to act on.
    options.confirmedLiveAPICosts = confirmed;
    return options;
}

} // namespace kestrova
