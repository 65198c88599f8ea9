/*
 * Checks the rewriting of a text-to-image graph into one that starts from an uploaded image.
 * Planning finds the empty latent node to replace and the VAE link to encode with; applying the
 * plan removes that node, adds a load and an encode node, and points the old latent's links at the
 * new source. The tests start from the same small graph and change one detail at a time, so a
 * differing result can be traced to that detail.
 */
#include "comfyui-client/comfyui_starting_image_graph.h"

#include <gtest/gtest.h>

namespace comfyui {
namespace {

using V = AnyCodableValue;
namespace G = ComfyUIStartingImageGraph;

// Builds a link as a graph stores it: an array of the source node's id and the index of its
// output.
V linkTo(const char* node, int output) {
    return V(V::Array{V(node), V(output)});
}

// The smallest complete graph: checkpoint, empty latent, sampler, decoder and save node. The file
// name prefix is "5" on purpose, the same text as the latent node's id, to show that only links
// are rewritten.
ComfyUIGraph textToImage(std::int64_t batchSize) {
    ComfyUIGraph graph;
    graph["4"] = {"CheckpointLoaderSimple", {{"ckpt_name", V("m.safetensors")}}};
    graph["5"] = {"EmptyLatentImage", {{"width", V(1024)}, {"height", V(768)}, {"batch_size", V(batchSize)}}};
    graph["3"] = {"KSampler", {{"model", linkTo("4", 0)}, {"latent_image", linkTo("5", 0)}, {"seed", V(1)}}};
    graph["8"] = {"VAEDecode", {{"samples", linkTo("3", 0)}, {"vae", linkTo("4", 2)}}};
    graph["9"] = {"SaveImage", {{"images", linkTo("8", 0)}, {"filename_prefix", V("5")}}};
    return graph;
}

TEST(ComfyUIStartingImageGraphTest, RewritesASingleImageGraph) {
    const ComfyUIGraph graph = textToImage(1);
    const auto plan = G::plan(graph);
    ASSERT_TRUE(plan);
    // The VAE link is the one the decoder uses, output 2 of the checkpoint loader, so the image is
    // encoded with the same VAE that decodes the result.
    EXPECT_EQ(*plan, (G::Plan{"5", linkTo("4", 2)}));
    EXPECT_EQ(G::latentSize(*plan, graph), std::make_pair(std::int64_t{1024}, std::int64_t{768}));

    const ComfyUIGraph out = G::apply(*plan, graph, "sub/start.png");
    EXPECT_FALSE(out.contains("5"));
    // A batch of one needs no repeat node.
    EXPECT_FALSE(out.contains(G::kRepeatNodeID));
    EXPECT_EQ(out.at(G::kLoadNodeID), (ComfyUINode{"LoadImage", {{"image", V("sub/start.png")}}}));
    EXPECT_EQ(out.at(G::kEncodeNodeID),
              (ComfyUINode{"VAEEncode", {{"pixels", linkTo(G::kLoadNodeID, 0)}, {"vae", linkTo("4", 2)}}}));
    EXPECT_EQ(out.at("3").inputs.at("latent_image"), linkTo(G::kEncodeNodeID, 0));
    EXPECT_EQ(out.at("9").inputs.at("filename_prefix"), V("5"));  // a plain string naming the node stays
    // Five nodes, less the empty latent, plus load and encode, make six.
    EXPECT_EQ(out.size(), graph.size() + 1);
}

TEST(ComfyUIStartingImageGraphTest, BatchesGetARepeatNodeAndEveryLinkIsRewritten) {
    ComfyUIGraph graph = textToImage(4);
    // Output 1 instead of 0: a link is recognised by the node it names, whatever its output index,
    // and the replacement refers to output 0.
    graph["3"].inputs["latent_image"] = linkTo("5", 1);
    const auto plan = G::plan(graph);
    ASSERT_TRUE(plan);
    const ComfyUIGraph out = G::apply(*plan, graph, "start.png");
    EXPECT_EQ(out.at(G::kRepeatNodeID),
              (ComfyUINode{"RepeatLatentBatch", {{"samples", linkTo(G::kEncodeNodeID, 0)}, {"amount", V(4)}}}));
    EXPECT_EQ(out.at("3").inputs.at("latent_image"), linkTo(G::kRepeatNodeID, 0));
}

// Each change takes away something the plan depends on: no image loaded already, exactly one empty
// latent, and a decoder whose vae input is a real link. A plain string or an array of three
// elements is no link.
TEST(ComfyUIStartingImageGraphTest, UnsuitableGraphsGiveNoPlan) {
    auto with = [](auto change) {
        ComfyUIGraph graph = textToImage(1);
        change(graph);
        return G::plan(graph);
    };
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g["20"] = {"LoadImage", {{"image", V("x.png")}}}; }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g["21"] = {"EmptySD3LatentImage", {}}; }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g.erase("5"); }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g.erase("8"); }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g["8"].inputs["vae"] = V("4"); }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g["8"].inputs["vae"] = V(V::Array{V("4"), V(2), V(0)}); }));
    EXPECT_FALSE(with([](ComfyUIGraph& g) { g["8"].inputs.erase("vae"); }));
    // A model-specific empty latent is recognised.
    EXPECT_TRUE(with([](ComfyUIGraph& g) { g["5"].classType = "EmptySD3LatentImage"; }));
}

TEST(ComfyUIStartingImageGraphTest, LatentSizeNeedsPositiveIntegers) {
    auto sizeWith = [](const char* input, V value) {
        ComfyUIGraph graph = textToImage(1);
        graph["5"].inputs[input] = value;
        // Dereferencing is allowed here because a plan does not depend on the latent's width or
        // height; an unusable size shows only in latentSize.
        return G::latentSize(*G::plan(graph), graph);
    };
    // A floating-point value is refused even when it is whole.
    EXPECT_FALSE(sizeWith("width", V(1024.0)));
    EXPECT_FALSE(sizeWith("height", V(0)));
    EXPECT_FALSE(sizeWith("width", V(-8)));
    EXPECT_FALSE(sizeWith("width", linkTo("7", 0)));
    ComfyUIGraph graph = textToImage(1);
    // The plan is made while node 5 still exists, then used on a graph that has lost it.
    const auto plan = *G::plan(graph);
    graph.erase("5");
    EXPECT_FALSE(G::latentSize(plan, graph));
    // Applied to a graph without the latent node, the new nodes are still added with batch size 1.
    const auto out = G::apply(plan, graph, "x.png");
    EXPECT_TRUE(out.contains(G::kEncodeNodeID));
    EXPECT_FALSE(out.contains(G::kRepeatNodeID));
    EXPECT_EQ(out.at("3").inputs.at("latent_image"), linkTo(G::kEncodeNodeID, 0));
}

}  // namespace
}  // namespace comfyui
