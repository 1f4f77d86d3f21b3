// Folders, shares and the trash.
//
// Interim version: creating a folder, sharing and restoring from the trash
// are not offered yet, so their buttons stay disabled.

export const can_create_folder = false;
export const can_share = false;
export const can_restore = false;

/** The sidebar's "new folder" button. */
export function create_folder(app) {
  void app;
}

/** "分享", "保存并分享" and "分享文件夹": the share dialog for an item or a folder. */
export function open_share(app, target) {
  void app;
  void target;
}

/** The trash card's "恢复". */
export function restore_item(app, item) {
  void app;
  void item;
}
