/*
 * Checks the panel's rules as plain function calls, with no view model, server or event loop.
 * Templates built in memory go through templateLevels, which spreads their parameters over the
 * levels of the form, and advancedSummary then combines those levels with the messages from
 * displayedValidationErrors. The form checks read a ComfyUIFormState of pointers and flags and
 * answer two separate questions: whether Generate is allowed and which message is shown. The job
 * rules work on GenerationJob values built by job(), so no state passes from one test to the next.
 */
#include "Vardel/genpanel/comfyui_form_checks.h"
#include "Vardel/genpanel/job_list_rules.h"
#include "Vardel/genpanel/template_levels.h"
#include "Vardel/genpanel/tests/template_fixtures.h"

#include <gtest/gtest.h>

using namespace vardel;
using namespace vardel::test;
using Kind = ParameterType::Kind;

namespace {

// Reduces a level to its ids, so that comparing two vectors checks the order of the parameters as
// well as which ones are present.
std::vector<std::string> ids(const std::vector<TemplateParameter>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
}

}  // namespace

TEST(TemplateLevels, PlacesEachParameterOnOneLevelInTemplateOrder) {
    const WorkflowTemplate t = imageTemplate(
        "t", {parameter("prompt", "text", textType()), parameter("negative_prompt", "text", textType()),
              parameter("w", "width", ParameterType::integer(64, 2048)),
              parameter("h", "height", ParameterType::integer(64, 2048)), parameter("seed", "seed", ofKind(Kind::seed)),
              parameter("steps", "steps", ParameterType::integer(1, 150)),
              parameter("denoise", "denoise", ParameterType::number(0, 1))});
    // The expected lists keep the template's order within a level: w before h, seed before steps.
    // The denoise parameter leaves the advanced list for a slot of its own, which depends on the
    // kind of template; the loadImageTemplate case further down sends it to advanced.
    const TemplateLevels levels = templateLevels(&t);
    EXPECT_EQ(ids(levels.prompts), (std::vector<std::string>{"prompt"}));
    EXPECT_EQ(ids(levels.size), (std::vector<std::string>{"w", "h"}));
    EXPECT_EQ(ids(levels.advancedPrompts), (std::vector<std::string>{"negative_prompt"}));
    EXPECT_EQ(ids(levels.advanced), (std::vector<std::string>{"seed", "steps"}));
    ASSERT_TRUE(levels.denoise);
    EXPECT_EQ(levels.denoise->id, "denoise");
}

TEST(TemplateLevels, RolesIdsAndFieldNamesDecideTheLevel) {
    struct Case {
        TemplateParameter p;
        const char* level;
    };
    // The rows fix which property wins. A text parameter is a negative prompt if its id says so in
    // any letter case, but an explicit role overrides the id both ways, so "negative_but_positive"
    // lands in prompts. The kind comes first: a string named like a prompt is still advanced. Size
    // goes by the exact field name, not the id, so id "width" on field "latent_width" is advanced,
    // and so is field "Width" with a capital. A selection on field "height" counts as size, so the
    // kind is no bar there.
    const std::vector<Case> cases = {
        {parameter("NEGATIVE_text", "text", textType()), "advancedPrompts"},
        {parameter("caption", "text", textType()), "prompts"},
        {parameter("negative_but_positive", "text", textType(), V(), PromptRole::positivePrompt), "prompts"},
        {parameter("plain", "text", textType(), V(), PromptRole::negativePrompt), "advancedPrompts"},
        {parameter("a_string_prompt", "text", ofKind(Kind::string)), "advanced"},
        {parameter("width", "latent_width", ParameterType::integer(1, 9)), "advanced"},
        {parameter("wide", "Width", ParameterType::integer(1, 9)), "advanced"},
        {parameter("choice", "height", ParameterType::selection({"512"})), "size"},
    };
    for (const Case& c : cases) {
        const WorkflowTemplate t = imageTemplate("t", {c.p});
        const TemplateLevels levels = templateLevels(&t);
        // Each template holds one parameter, so the first level that is not empty tells where it
        // went. A parameter put in the denoise slot or dropped would come out as "none" and fail
        // the comparison.
        const std::string where = !levels.prompts.empty()           ? "prompts"
                                  : !levels.advancedPrompts.empty() ? "advancedPrompts"
                                  : !levels.size.empty()            ? "size"
                                  : !levels.advanced.empty()        ? "advanced"
                                                                    : "none";
        EXPECT_EQ(where, c.level) << c.p.id;
    }
}

TEST(TemplateLevels, DenoiseWithoutAnImagePlanIsAdvancedAndNoTemplateGivesEmptyLevels) {
    const WorkflowTemplate t = loadImageTemplate("t", {parameter("denoise", "denoise", ParameterType::number(0, 1))});
    const TemplateLevels levels = templateLevels(&t);
    EXPECT_FALSE(levels.denoise);
    EXPECT_EQ(ids(levels.advanced), (std::vector<std::string>{"denoise"}));
    // A null template is valid input and gives empty levels. With those levels even a message for
    // an unknown id "x" yields no summary, because no advanced parameter owns it.
    const TemplateLevels none = templateLevels(nullptr);
    EXPECT_TRUE(none.prompts.empty() && none.size.empty() && none.advanced.empty() && !none.denoise);
    EXPECT_EQ(advancedSummary(none, {{"x", "y"}}), std::nullopt);
}

TEST(TemplateLevels, AdvancedNeedsAttentionOnlyForAdvancedMessagesAndOnlyChecksLiveWhenConnected) {
    const WorkflowTemplate t = imageTemplate(
        "t", {parameter("prompt", "text", textType()), parameter("ckpt", "ckpt_name", ofKind(Kind::checkpoint), V("a"), std::nullopt, "4")});
    // The chosen checkpoint is deliberately not the one in the server's list. While disconnected
    // that mismatch must give no advanced message, since the lists cannot be checked against a
    // live server; with the same values and connected set to true it must.
    const GenerationValues values = {{"ckpt", V("missing.safetensors")}};
    ServerModelLists lists;
    lists.availableCheckpoints = {"a.safetensors"};
    const TemplateLevels levels = templateLevels(&t);
    EXPECT_EQ(advancedSummary(levels, displayedValidationErrors({}, &t, false, values, lists)), std::nullopt);
    const TemplateMessages connected = displayedValidationErrors({}, &t, true, values, lists);
    // The expected text holds a typographic apostrophe, U+2019, so a straight one in the message
    // would fail. The escape takes exactly four hex digits, which leaves the following t as a
    // letter.
    EXPECT_EQ(connected.at("ckpt"), "ckpt missing.safetensors isn\u2019t on the server");
    EXPECT_EQ(advancedSummary(levels, connected), "Needs attention");
    // The prompt sits on a main level where its message is already in view, so it does not raise
    // the advanced summary.
    EXPECT_EQ(advancedSummary(levels, {{"prompt", "Prompt is required"}}), std::nullopt);
    // A stored message is replaced by the check made now for the same parameter.
    EXPECT_EQ(displayedValidationErrors({{"ckpt", "old"}}, &t, true, values, lists).at("ckpt"),
              connected.at("ckpt"));
}

TEST(ComfyUIFormChecks, MessagesAndGenerateFollowTheRulesInOrder) {
    const WorkflowTemplate t = imageTemplate(
        "t", {parameter("prompt", "text", textType()), parameter("negative", "text", textType()),
              parameter("steps", "steps", ParameterType::integer(1, 30)), parameter("cfg", "cfg", ParameterType::number(1, 20)),
              parameter("ckpt", "ckpt_name", ofKind(Kind::checkpoint), V("a"), std::nullopt, "4")});
    ServerModelLists withModels;
    withModels.availableCheckpoints = {"a"};
    const ServerModelLists empty;
    struct Case {
        const char* name;
        const WorkflowTemplate* chosen;
        GenerationValues values;
        bool connected;
        const ServerModelLists* lists;
        std::optional<std::string> problem;
        bool submitting;
        bool canGenerate;
        std::optional<std::string> message;
    };
    // Message and permission are independent. Being disconnected or having no models shows a
    // message yet leaves Generate enabled, while submitting disables it without a message. The
    // disconnected text outranks a missing template and a starting image problem, though that
    // problem still blocks Generate. A filled negative prompt is enough to pass the prompt check,
    // but whitespace or the integer 5 is not. With two range errors the smaller id is reported:
    // "cfg" sorts before "steps" although the template lists steps first.
    const std::vector<Case> cases = {
        {"no template, connected", nullptr, {}, true, &withModels, {}, false, false, std::string(chooseTemplateText)},
        {"no template, not connected", nullptr, {}, false, &withModels, {}, false, false, std::string(notConnectedText)},
        {"blank prompt", &t, {{"prompt", V("   \n")}}, true, &withModels, {}, false, false, std::string(promptRequiredText)},
        {"only the negative prompt", &t, {{"negative", V("blurry")}}, true, &withModels, {}, false, true, std::nullopt},
        {"a prompt of another kind", &t, {{"prompt", V(5)}}, true, &withModels, {}, false, false, std::string(promptRequiredText)},
        {"disconnected with a prompt", &t, {{"prompt", V("cat")}}, false, &empty, {}, false, true, std::string(notConnectedText)},
        {"two errors: the first id wins", &t, {{"prompt", V("cat")}, {"steps", V(99)}, {"cfg", V(50.0)}}, true, &withModels,
         {}, false, false, std::string("cfg must be between 1 and 20")},
        {"no models on the server", &t, {{"prompt", V("cat")}}, true, &empty, {}, false, true, std::string(noModelsText)},
        {"while submitting", &t, {{"prompt", V("cat")}}, true, &withModels, {}, true, false, std::nullopt},
        {"starting image problem, connected", &t, {{"prompt", V("cat")}}, true, &withModels, std::string("cannot"), false,
         false, std::string("cannot")},
        {"starting image problem, disconnected", &t, {{"prompt", V("cat")}}, false, &empty, std::string("cannot"), false,
         false, std::string(notConnectedText)},
    };
    for (const Case& c : cases) {
        // The members are filled by position, and submitting and problem come before connected and
        // lists here, unlike in the Case rows. The state keeps the address of c.values, so the
        // cases must outlive it.
        ComfyUIFormState state{c.chosen, &c.values, c.submitting, c.problem, c.connected, c.lists};
        EXPECT_EQ(comfyUICanGenerate(state), c.canGenerate) << c.name;
        EXPECT_EQ(comfyUIValidationMessage(state), c.message) << c.name;
    }
}

TEST(ComfyUIFormChecks, ATemplateWithAnInvertedRangeIsRefusedWithAMessage) {
    // The third range ends in NaN. A comparison with NaN is false, so a plain test for minimum >
    // maximum would let 0 to NaN through; it must be refused with the same message as 30 to 1 and
    // 2.0 to 1.0.
    for (const ParameterType& type : {ParameterType::integer(30, 1), ParameterType::number(2.0, 1.0),
                                      ParameterType::number(0.0, std::nan(""))}) {
        const WorkflowTemplate t =
            imageTemplate("Broken", {parameter("prompt", "text", textType()), parameter("steps", "steps", type)});
        // The prompt is filled and the state below is connected, so neither of those checks can be
        // what refuses the template.
        const GenerationValues values = {{"prompt", V("cat")}, {"steps", V(10)}};
        const ServerModelLists lists;
        ComfyUIFormState state{&t, &values, false, std::nullopt, true, &lists};
        EXPECT_FALSE(comfyUICanGenerate(state));
        EXPECT_EQ(comfyUIValidationMessage(state),
                  "The Broken template cannot be used: the range of steps has its minimum above its maximum. "
                  "Correct the template file.");
    }
}

namespace {

// Builds a job with a fresh id, so two jobs of one list are distinct. Left out, the project is the
// null id and the outcome sequence is unset, which the failure rules must handle too.
GenerationJob job(GenerationJobStatus status, QUuid project = {}, std::optional<std::int64_t> sequence = std::nullopt) {
    GenerationJob j;
    j.id = QUuid::createUuid();
    j.status = std::move(status);
    j.projectID = project;
    j.outcomeSequence = sequence;
    return j;
}

}  // namespace

TEST(JobListRules, CurrentFailureIsSupersededOnlyByALaterCompletedJobOfTheSameProject) {
    const QUuid p = QUuid::createUuid(), other = QUuid::createUuid();
    struct Case {
        const char* name;
        std::vector<GenerationJob> jobs;
        bool expectFailure;
    };
    // Order is decided by outcomeSequence, not by position in the list: a failure at 3 is cleared
    // by a completion at 5 but not at 2. A failure without a sequence counts as 0, so a completion
    // at 0 is not later and leaves it standing, while one at 1 clears it. Both jobs must belong to
    // the project asked about; a success at 9 elsewhere changes nothing.
    const std::vector<Case> cases = {
        {"failure 3, completed 5", {job(GenerationJobStatus::failed("x"), p, 3), job(GenerationJobStatus::completed(), p, 5)}, false},
        {"failure 3, completed 2", {job(GenerationJobStatus::failed("x"), p, 3), job(GenerationJobStatus::completed(), p, 2)}, true},
        {"failure without sequence, completed 0", {job(GenerationJobStatus::failed("x"), p), job(GenerationJobStatus::completed(), p, 0)}, true},
        {"failure without sequence, completed 1", {job(GenerationJobStatus::failed("x"), p), job(GenerationJobStatus::completed(), p, 1)}, false},
        {"a cancellation is no failure", {job(GenerationJobStatus::cancelled(), p, 3)}, false},
        {"another project's failure", {job(GenerationJobStatus::failed("x"), other, 3)}, false},
        {"another project's later success", {job(GenerationJobStatus::failed("x"), p, 3), job(GenerationJobStatus::completed(), other, 9)}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(currentFailure(c.jobs, p).has_value(), c.expectFailure) << c.name;
}

TEST(JobListRules, TimeLeftAddsEstimatesAndHidesWhenOneIsMissing) {
    auto running = job(GenerationJobStatus::running(2, 10));
    running.secondsLeft = 40;
    running.estimatedSeconds = 300;
    auto queued = job(GenerationJobStatus::queued());
    queued.estimatedSeconds = 100;
    auto runningWithEstimate = job(GenerationJobStatus::running(0, 0));
    runningWithEstimate.estimatedSeconds = 30;
    auto unknown = job(GenerationJobStatus::queued());
    // A running job's own secondsLeft takes precedence over its estimate: 40 + 100 = 140, where
    // using the estimate of 300 would give 400. Minutes are rounded up, so 140 seconds, about 2.3
    // minutes, reads as 3.
    EXPECT_EQ(secondsLeft({running, queued}), 140);
    EXPECT_EQ(timeLeftText({running, queued}), "about 3 min left");
    // Without secondsLeft a running job falls back to its whole estimate, here 30 seconds.
    EXPECT_EQ(secondsLeft({runningWithEstimate}), 30);
    EXPECT_EQ(timeLeftText({runningWithEstimate}), "less than a minute left");
    // One job without any figure hides the total, since a partial sum would promise too little. An
    // empty list also gives no value rather than zero.
    EXPECT_EQ(secondsLeft({running, unknown, queued}), std::nullopt);
    EXPECT_EQ(secondsLeft({}), std::nullopt);
}

TEST(JobListRules, DestinationLinesCleanTheSubfolder) {
    const QUuid p = QUuid::createUuid();
    struct Case {
        std::optional<std::string> folder;
        QUuid project;
        const char* line;
    };
    // The subfolder is split at slashes, and empty, "." and ".." parts are dropped rather than
    // resolved: "../x/.." gives x, because the trailing ".." does not cancel it. Spaces inside a
    // part stay. A job of a project other than p shows neither the name nor its folder.
    const std::vector<Case> cases = {
        {std::nullopt, p, "Renders"},           {std::string(""), p, "Renders"},
        {std::string("a//./b"), p, "Renders / a / b"}, {std::string("portraits/day 2"), p, "Renders / portraits / day 2"},
        {std::string("../x/.."), p, "Renders / x"}, {std::string("a"), QUuid::createUuid(), "Another project"},
    };
    for (const Case& c : cases) {
        auto j = job(GenerationJobStatus::queued(), c.project);
        j.outputSubfolder = c.folder;
        EXPECT_EQ(destinationLine(j, p, "Renders"), c.line);
    }
}

TEST(JobListRules, HeaderBadge) {
    const QUuid p = QUuid::createUuid(), other = QUuid::createUuid();
    // Both failures belong to one project and headerBadge receives no project, so the badge counts
    // across projects.
    const std::vector<GenerationJob> failuresOnly = {job(GenerationJobStatus::failed("a"), other),
                                                     job(GenerationJobStatus::failed("b"), other)};
    HeaderBadge badge = headerBadge(failuresOnly);
    EXPECT_EQ(badge.count, 2);
    EXPECT_EQ(badge.tint, HeaderTint::failure);
    EXPECT_EQ(badge.help, "Failed generations");
    std::vector<GenerationJob> mixed = failuresOnly;
    mixed.push_back(job(GenerationJobStatus::running(1, 2), p));
    badge = headerBadge(mixed);
    // One active job takes over the whole badge: the count is 1, not 3, because the two failures
    // are left out rather than added.
    EXPECT_EQ(badge.count, 1);
    EXPECT_EQ(badge.tint, HeaderTint::active);
    EXPECT_EQ(badge.help, "Active generations");
    EXPECT_EQ(headerBadge({}).count, 0);
}
