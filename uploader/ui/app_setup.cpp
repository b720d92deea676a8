/*
 * Prepares theme, look and language around the life of the application object. The theme choice
 * goes through the environment, so it must be written before that object exists; style, font and
 * translators need it to exist. The desktop's language name decides which translator is loaded,
 * and the artwork is switched in the same call so that pictures and texts agree.
 */
#include "app_setup.h"

#include "bitmap_button.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyleFactory>
#include <QTranslator>

namespace {

// Names the translators InstallTranslations made, so that the next call finds and removes them.
constexpr char kTranslatorName[] = "uploader-interface-language";

// Cuts at the first dot, so "en_US.UTF-8" is judged as "en_US"; the territory plays no part.
bool IsEnglish(const QString& language) {
    // QLocale reads "en", "en_US", "en-GB" and "en_US.UTF-8" alike; "C" and "" are no language.
    return QLocale(language.section(u'.', 0, 0)).language() == QLocale::English;
}

}  // namespace

void ChoosePlatformTheme() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORMTHEME")) {
        qputenv("QT_QPA_PLATFORMTHEME", "xdgdesktopportal");
    }
}

void ApplyApplicationLook(QApplication& app) {
    // create gives null for an unknown style, and setStyle takes ownership.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    const QStringList families = QFontDatabase::families();
    QString family = QStringLiteral("宋体");
    if (!families.contains(family)) {
        family = QStringLiteral("WenQuanYi Micro Hei");
    }
    QFont font(family);
    font.setPointSize(9);
    app.setFont(font);
}

QString DesktopLanguage() {
    const QStringList languages = QLocale::system().uiLanguages();
    return languages.isEmpty() ? QLocale::system().name() : languages.front();
}

bool InstallTranslations(const QString& language) {
    QCoreApplication* app = QCoreApplication::instance();
    // findChildren returns a separate list, so deleting translators inside the loop is fine.
    for (QTranslator* earlier : app->findChildren<QTranslator*>(QLatin1String(kTranslatorName),
                                                                Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(earlier);
        delete earlier;
    }
    const bool english = IsEnglish(language);
    // Owned by the application, which removes it when it is destroyed.
    auto* translator = new QTranslator(app);
    translator->setObjectName(QLatin1String(kTranslatorName));
    const bool loaded = english
                            ? translator->load(QStringLiteral(":/i18n/uploader_en.qm"))
                            : translator->load(QStringLiteral("qtbase_zh_CN"),
                                               QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    // If the English file fails to load, the texts stay Chinese, so the artwork must too.
    UseEnglishArtwork(english && loaded);
    if (!loaded) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    // False here still means success for "zh_CN": Qt's Chinese texts are installed.
    return english;
}
