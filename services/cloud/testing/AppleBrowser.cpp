#include "testing/AppleBrowser.h"

#include "http/HttpClient.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <stdexcept>

namespace tolvan::cloud {
namespace {

// The form of a page: its action and its hidden fields, as a form body.
struct Form {
    QString action;
    QList<std::pair<QString, QString>> fields;
};

QString unescaped(QString text) {
    return text.replace("&quot;", "\"").replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
}

Form formOf(const QByteArray &html) {
    Form form;
    const auto page = QString::fromUtf8(html);
    const QRegularExpression action(R"re(<form method="post" action="([^"]*)")re");
    const auto match = action.match(page);
    if (!match.hasMatch()) throw std::runtime_error("the page has no form");
    form.action = unescaped(match.captured(1));
    const QRegularExpression input(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
    for (auto it = input.globalMatch(page); it.hasNext();) {
        const auto field = it.next();
        form.fields.emplaceBack(unescaped(field.captured(1)), unescaped(field.captured(2)));
    }
    return form;
}

QByteArray encoded(const QList<std::pair<QString, QString>> &fields) {
    QByteArray body;
    for (const auto &[name, value] : fields) {
        if (!body.isEmpty()) body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

http::HttpRequest formPost(const QString &url, QByteArray body) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(body);
    request.timeout = std::chrono::seconds(30);
    return request;
}

void expectStatus(const http::HttpResponse &response, int status, const char *what) {
    if (response.status != status)
        throw std::runtime_error(std::string(what) + " answered " + std::to_string(response.status));
}

}  // namespace

QCoro::Task<QUrl> AppleBrowser::authorize(std::stop_token stop, QUrl authorizationUrl, Decision decision, User user) {
    http::HttpRequest open;
    open.url = authorizationUrl.toString(QUrl::FullyEncoded);
    open.timeout = std::chrono::seconds(30);
    const auto consent = co_await m_http.send(open, stop);
    expectStatus(consent, 200, "the authorisation page");
    auto form = formOf(consent.body);
    form.fields.emplaceBack(QStringLiteral("email"), user.email);
    form.fields.emplaceBack(QStringLiteral("firstName"), user.firstName);
    form.fields.emplaceBack(QStringLiteral("lastName"), user.lastName);
    form.fields.emplaceBack(QStringLiteral("decision"), QString::fromLatin1(decision == Decision::Consent ? "consent" : "cancel"));
    const auto origin = authorizationUrl.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    const auto answer = co_await m_http.send(formPost(origin + form.action, encoded(form.fields)), stop);
    expectStatus(answer, 200, "the consent");
    // The answer page posts itself to the redirect URI.
    const auto relay = formOf(answer.body);
    const auto redirected = co_await m_http.send(formPost(relay.action, encoded(relay.fields)), stop);
    expectStatus(redirected, 303, "the redirect URI");
    co_return QUrl::fromEncoded(redirected.header("Location").value_or(QByteArray()), QUrl::StrictMode);
}

}  // namespace tolvan::cloud
