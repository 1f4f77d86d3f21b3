// Sending again to the devices that did not receive an own LAN send.
//
// Interim version: the retry is not offered yet, so the card shows no button.

export const can_retry_receivers = false;

/** The card's "重试未收到的设备". */
export function retry_receivers(app, item) {
  void app;
  void item;
}
