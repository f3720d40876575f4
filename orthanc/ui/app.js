// The status page: reads /quellmark/status every two seconds and shows an
// instance's before/after pictures from the plugin's own routes. Every
// value from the server goes into the page as text, never as markup.
"use strict";

const ID = /^[0-9a-f]{8}(-[0-9a-f]{8}){4}$/;
const api = "../";
const explorer = "../../app/explorer.html#instance?uuid=";

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function link(href, label) {
  const a = document.createElement("a");
  a.href = href;
  a.textContent = label;
  return a;
}

function entry(instance, derived, time, reason) {
  const li = document.createElement("li");
  li.append(time + " ");
  if (ID.test(instance)) {
    li.append(link(explorer + instance, instance), " ");
    li.append(link("#view=" + instance + (derived && ID.test(derived) ? "&derived=" + derived : ""), "before/after"));
  } else {
    li.append(instance);
  }
  if (reason) {
    const span = document.createElement("span");
    span.className = "reason";
    span.textContent = " " + reason;
    li.append(span);
  }
  return li;
}

function show(status) {
  text("node", status.node);
  for (const key of ["queue", "done", "noGrid", "failed", "claimedElsewhere"]) text(key, String(status[key]));
  text("secondsPerInstance", status.secondsPerInstance ? status.secondsPerInstance.toFixed(2) : "-");
  const db = status.claimsDatabase;
  const claims = document.getElementById("claims");
  if (!db) {
    claims.textContent = "none (one node)";
    claims.className = "";
  } else if (db.reachable) {
    claims.textContent = "reachable since " + db.since + " (" + db.host + ":" + db.port + ")";
    claims.className = "";
  } else {
    claims.textContent = "unreachable since " + db.since + ": " + db.error;
    claims.className = "error";
  }
  const waiting = document.getElementById("waiting");
  waiting.hidden = !status.waitingFor;
  waiting.textContent = status.waitingFor ? "The queue is waiting for " + status.waitingFor + "." : "";
  const errors = document.getElementById("errors");
  errors.replaceChildren(...status.lastErrors.slice().reverse().map(
    (e) => entry(e.instance, null, e.time, e.reason)));
  const derived = document.getElementById("derived");
  derived.replaceChildren(...status.lastDone.slice().reverse().map(
    (d) => entry(d.instance, d.derived, d.time, "")));
}

async function refresh() {
  try {
    const reply = await fetch(api + "status", {cache: "no-store"});
    if (!reply.ok) throw new Error(reply.status);
    show(await reply.json());
    document.getElementById("unreachable").hidden = true;
  } catch (e) {
    document.getElementById("unreachable").hidden = false;
  }
}

function picture(id, instance, kind) {
  const img = document.getElementById(id);
  if (instance) {
    img.src = api + "instances/" + instance + "/" + kind + ".png";
  } else {
    img.removeAttribute("src");
  }
}

function view() {
  const query = new URLSearchParams(location.hash.slice(1));
  const source = query.get("view");
  const derived = query.get("derived");
  const section = document.getElementById("view");
  if (!source || !ID.test(source)) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  section.dataset.source = source;
  text("view-id", source);
  document.getElementById("view-explorer").href = explorer + source;
  const after = derived && ID.test(derived) ? derived : null;
  picture("before-image", source, "preview");
  picture("before-spectrum", source, "spectrum");
  picture("after-image", after, "preview");
  picture("after-spectrum", after, "spectrum");
}

async function removeGrid() {
  const source = document.getElementById("view").dataset.source;
  text("view-message", "filtering ...");
  try {
    const reply = await fetch(api + "instances/" + source, {method: "POST", body: ""});
    const answer = await reply.json();
    if (!reply.ok) {
      text("view-message", "refused: " + answer.error);
    } else if (answer.Status === "NoGrid") {
      text("view-message", "no grid found; nothing stored");
    } else {
      text("view-message", "stored " + answer.ID + " (" + answer.Status + ")");
      location.hash = "view=" + source + "&derived=" + answer.ID;
    }
  } catch (e) {
    text("view-message", "failed: " + e);
  }
  refresh();
}

document.getElementById("remove-grid").addEventListener("click", removeGrid);
window.addEventListener("hashchange", view);
view();
refresh();
setInterval(refresh, 2000);
