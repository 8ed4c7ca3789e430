import { render } from "preact";
import "./theme.css";

// The application controller takes this container over; until it exists the
// document stays an empty, themed window.
const root = document.getElementById("root");
if (root) render(<div class="app-root" />, root);
