// A look into the page's chat database from outside, through the window's
// automation: the ids of the stored chats, or the mark that the chats from
// local storage were copied; null while there is no such thing yet.
export function readChatDatabase(host, what) {
  return host.executeAsync(
    `
    const [what, done] = arguments;
    const open = indexedDB.open("orvane");
    open.onerror = () => done(null);
    open.onsuccess = () => {
      const db = open.result;
      const name = what === "migrated" ? "meta" : "chats";
      if (!db.objectStoreNames.contains(name)) return db.close(), done(null);
      const store = db.transaction(name).objectStore(name);
      const request = what === "migrated" ? store.get("migrated") : store.getAllKeys();
      request.onsuccess = () => { db.close(); done(request.result ?? null); };
      request.onerror = () => { db.close(); done(null); };
    };`,
    [what],
  );
}
