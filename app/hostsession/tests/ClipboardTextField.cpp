// clipboard-text-field TEXT: a Qt text field on the display of DISPLAY, at the top left of the
// screen, holding TEXT and the keyboard focus: it prints "shown" once it has painted on screen
// and "text: ..." at every change.
#include <QApplication>
#include <QLineEdit>

#include <cstdio>

namespace {

class Field final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void paintEvent(QPaintEvent *event) override {
        QLineEdit::paintEvent(event);
        if (m_shown) return;
        m_shown = true;
        std::printf("shown\n");
        std::fflush(stdout);
    }

private:
    bool m_shown = false;
};

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    Field field(QString::fromLocal8Bit(argc > 1 ? argv[1] : ""));
    field.setGeometry(0, 0, 400, 40);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("text: %s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    field.show();
    field.activateWindow();
    field.setFocus();
    return app.exec();
}
