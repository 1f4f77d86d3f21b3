// The test page: records the events it is sent and shows that it runs as a module script.
const bridge = window.__nativeBridge;
window.moduleScriptRan = true;
window.receivedEvents = [];

const list = document.getElementById('events');
const status = document.getElementById('status');

window.unlistenTestEvent = null;
window.pageReady = bridge.listen('test-event', (message) => {
  window.receivedEvents.push(message);
  const item = document.createElement('li');
  item.textContent = `${message.event}: ${JSON.stringify(message.payload)}`;
  list.appendChild(item);
}).then((unlisten) => {
  window.unlistenTestEvent = unlisten;
  status.textContent = '已就绪';
  status.dataset.ready = 'true';
});

// What the program itself tells the page, in arrival order.
window.programEvents = [];
for (const name of ['content-changed', 'session-expired', 'prepare-close', 'notice', 'file-drop']) {
  bridge.listen(name, (message) => window.programEvents.push(message));
}
