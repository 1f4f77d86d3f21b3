// A worker of the page's own origin: answers each number doubled.
self.onmessage = (event) => self.postMessage(event.data * 2);
