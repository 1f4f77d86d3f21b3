// Items as the server and the native side give them to the page, at a fixed time.

export const kNow = 1_700_000_000;

/** A saved text item, created 100 s before kNow. */
export function item(id, fields = {}) {
  return {
    id,
    kind: 'text',
    title: id,
    text: `${id} text`,
    filename: null,
    transfer_id: null,
    size_bytes: 10,
    created_at: kNow - 100,
    expires_at: null,
    version: 1,
    folder_id: null,
    ...fields,
  };
}

/** A temporary item of `transfer` that this device holds, clearing 300 s after kNow. */
export function temp(id, transfer, fields = {}) {
  return item(id, { transfer_id: transfer, expires_at: kNow + 300, save_state: null, local: true, ...fields });
}
