// A window with the local generation form over the application's real model store, for looking at
// the form on a real display without the rest of the program: the store lives in the data folder
// given as the first argument (default: a new temporary folder). The footer's button and Ctrl+Return
// print what would be submitted.

#include "Vardel/components/appearance.h"
#include "Vardel/localform/local_generation_panel_model.h"
#include "Vardel/localform/local_model_store_adapter.h"
#include "Vardel/localform/views/local_generation_form_view.h"
#include "Vardel/modelstore/local_model_store.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Nothing is queued from this window: it has no generation service behind it.
class PrintingQueue : public vardel::LocalJobQueue {
public:
    QFuture<std::optional<std::filesystem::path>> prepareStartingImage(const vardel::LocalGenerationRequest&) override {
        return {};
    }
    vardel::GenerationJob enqueue(const vardel::LocalGenerationRequest& r, const QUuid&, const std::optional<std::string>&,
                                  const std::optional<std::filesystem::path>&, const QUuid&, int size, int index) override {
        std::printf("job %d of %d: %s, seed %lld\n", index, size, r.prompt.c_str(), static_cast<long long>(r.seed));
        return {};
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    vardel::applyAppearance(argc > 2 && QByteArray(argv[2]) == "dark" ? vardel::Appearance::dark : vardel::Appearance::light);
    QTemporaryDir temporary;
    const std::filesystem::path data = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path(temporary.path().toStdString());
    QSettings settings(QString::fromStdString((data / "settings.ini").string()), QSettings::IniFormat);

    vardel::LocalModelStore::Dependencies d;
    d.rootDirectory = data / "LocalModels";
    d.workerPresent = true;
    vardel::LocalModelStore store(std::move(d));
    auto reading = vardel::makeLocalModelStoreReading(store, nullptr);
    PrintingQueue queue;
    vardel::LocalGenerationPanelModel::Dependencies md;
    md.store = reading.get();
    md.localGeneration = &queue;
    md.appDefaults = &settings;
    vardel::LocalGenerationPanelModel model(std::move(md));
    model.startObserving();

    vardel::LocalGenerationFormView form(&model, &settings);
    form.setWindowTitle(QStringLiteral("Local generation form"));
    form.setBackendField(new QLabel(QStringLiteral("Runs on: This Computer")));
    auto* generate = new QPushButton(QStringLiteral("Generate"));
    QObject::connect(generate, &QPushButton::clicked, &form, &vardel::LocalGenerationFormView::generateRequested);
    form.setFooter(generate);
    QObject::connect(&form, &vardel::LocalGenerationFormView::generateRequested, &model, [&model] {
        model.submit(QUuid::createUuid(), std::nullopt, 1);
        std::printf("generate: %s\n", model.error().value_or("queued").c_str());
        std::fflush(stdout);
    });
    form.resize(380, 860);
    form.show();
    return app.exec();
}
