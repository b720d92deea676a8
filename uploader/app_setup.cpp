/*
 * Sets style, font and Qt's translations in one call on an existing QApplication; each part has
 * its own fallback, so a missing one does not hold up the others.
 */
#include "app_setup.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>

void ApplyApplicationLook(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    const QStringList families = QFontDatabase::families();
    QString family = QStringLiteral("宋体");
    // Only the first face is looked up; if the second is missing too, Qt's font matching picks a
    // substitute.
    if (!families.contains(family)) {
        family = QStringLiteral("WenQuanYi Micro Hei");
    }
    QFont font(family);
    font.setPointSize(9);
    app.setFont(font);

    // Owned by the application, which removes it when it is destroyed.
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}
