/*
 * Carries the room page's messages into Qt. The injected script gives the page a WebKit-style
 * message handler, which turns a body into JSON text and queues it until the web channel hands
 * over the host object; that object's postMessage() then emits messageReceived. The channel must
 * register the object under channelObjectName(), since the script looks it up by that name.
 */
#include "SfuRoomBridge.h"

#include <QFile>

void SfuRoomBridge::postMessage(const QString &handlerName, const QString &bodyJson)
{
    emit messageReceived(handlerName, bodyJson);
}

QString SfuRoomBridge::channelObjectName() { return QStringLiteral("fgSfuBridgeHost"); }

QString SfuRoomBridge::injectedScript()
{
    QFile channelJs(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString script;
    if (channelJs.open(QIODevice::ReadOnly))
        script = QString::fromUtf8(channelJs.readAll());
    // The library text comes first because this shim calls QWebChannel. arg() applies to the shim
    // literal alone, so percent signs in the library stay untouched.
    script += QStringLiteral(R"JS(
;(function () {
  var hostName = "%1";
  var pending = [];
  var host = null;
  var connecting = false;
  function flush() {
    while (host && pending.length) {
      var m = pending.shift();
      host.postMessage(m[0], m[1]);
    }
  }
  function connect() {
    if (host || connecting) return;
    if (typeof qt === "undefined" || !qt.webChannelTransport || typeof QWebChannel === "undefined") {
      setTimeout(connect, 20);
      return;
    }
    connecting = true;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      host = channel.objects[hostName];
      flush();
    });
  }
  function post(handler, body) {
    var text;
    try { text = JSON.stringify(body); } catch (e) { return; }
    if (typeof text !== "string") return;
    pending.push([handler, text]);
    flush();
  }
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = window.webkit.messageHandlers || {};
  window.webkit.messageHandlers.sfuBridge = {
    postMessage: function (body) { post("sfuBridge", body); }
  };
  connect();
})();
)JS")
                  .arg(channelObjectName());
    return script;
}
