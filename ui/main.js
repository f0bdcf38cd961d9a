// Placeholder page script until the interface arrives: shows the paired devices.
const status = document.getElementById('status');
window.zozide
  .invoke('list_nodes')
  .then((nodes) => { status.textContent = `Paired devices: ${nodes.length}`; })
  .catch((error) => { status.textContent = String(error); });
